// The background side of the extension: reports this browser's sounding tabs to the mixer's
// loopback bridge and applies the commands it sends back. Shared by the Chromium-family and the
// Firefox-family extension (loaded after config.js).
//
// Traffic: one long poll is kept open (commands arrive as soon as they are queued); a full report
// goes out at once after a change or a command, every second while the mixer's popover is open,
// and otherwise every 15 s as a heartbeat. While the mixer is not running only the poll retries,
// with a delay doubling from 1 s to 30 s, and nothing is logged.
//
// Commands carry unique ids; an id is recorded before its command is applied and the record
// survives a restart of the background, so no command is ever applied twice.
(() => {
  "use strict";
  const api = globalThis.browser || globalThis.chrome;
  const cfg = globalThis.QuonBridgeConfig;
  const BASE = `http://127.0.0.1:${cfg.port}/api/v1`;
  const APPLIED_LIMIT = 500;

  const state = {
    clientId: null,
    browser: null, // { family, name }
    connected: false,
    popoverOpen: false,
    retryMs: cfg.retryMinMs,
    tabVolumes: new Map(), // tabId -> volume commanded by the mixer
    controlledTabs: new Set(), // tabs the mixer has sent commands for
    frames: new Map(), // tabId -> Map(frameId -> { status, at })
    reported: new Map(), // tabId -> what the last report said about its sound (see soundSignature)
    applied: [], // ids of applied commands, oldest first
    appliedSet: new Set(),
  };

  let ready = null;
  let polling = false;
  let syncing = false;
  let syncAgain = false;
  let syncTimer = null;
  let soonTimer = null;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));

  // ---- persistence ------------------------------------------------------------------------

  const sessionArea = api.storage && api.storage.session ? api.storage.session : null;

  async function load() {
    const local = await api.storage.local.get("clientId");
    state.clientId = typeof local.clientId === "string" && local.clientId ? local.clientId : null;
    if (!state.clientId) {
      state.clientId = crypto.randomUUID();
      await api.storage.local.set({ clientId: state.clientId });
    }
    if (sessionArea) {
      const saved = await sessionArea.get(["applied", "tabVolumes", "controlledTabs"]);
      if (Array.isArray(saved.applied)) {
        state.applied = saved.applied.filter((x) => typeof x === "string").slice(-APPLIED_LIMIT);
        state.appliedSet = new Set(state.applied);
      }
      if (saved.tabVolumes && typeof saved.tabVolumes === "object") {
        for (const [k, v] of Object.entries(saved.tabVolumes)) {
          if (Number.isFinite(v)) state.tabVolumes.set(Number(k), v);
        }
      }
      if (Array.isArray(saved.controlledTabs)) {
        for (const id of saved.controlledTabs) if (Number.isInteger(id)) state.controlledTabs.add(id);
      }
    }
    state.browser = await detectBrowser();
  }

  async function persist() {
    if (!sessionArea) return;
    try {
      await sessionArea.set({
        applied: state.applied,
        tabVolumes: Object.fromEntries(state.tabVolumes),
        controlledTabs: [...state.controlledTabs],
      });
    } catch (_) {
      // Storage full or unavailable: the in-memory record still prevents repeats.
    }
  }

  async function detectBrowser() {
    if (api.runtime.getBrowserInfo) {
      try {
        const info = await api.runtime.getBrowserInfo();
        return { family: "firefox", name: info.name || "Firefox" };
      } catch (_) {
        return { family: "firefox", name: "Firefox" };
      }
    }
    const brands = ((navigator.userAgentData && navigator.userAgentData.brands) || []).map((b) => b.brand);
    const ua = navigator.userAgent || "";
    if (navigator.brave) return { family: "brave", name: "Brave" };
    if (brands.includes("Microsoft Edge") || / Edg\//.test(ua)) return { family: "edge", name: "Microsoft Edge" };
    if (brands.some((b) => b.startsWith("Opera")) || / OPR\//.test(ua)) return { family: "opera", name: "Opera" };
    if (/Vivaldi/.test(ua)) return { family: "vivaldi", name: "Vivaldi" };
    if (brands.includes("Google Chrome")) return { family: "chrome", name: "Google Chrome" };
    if (brands.includes("Chromium")) return { family: "chromium", name: "Chromium" };
    return { family: "chrome", name: "Chromium-based browser" };
  }

  // ---- HTTP ------------------------------------------------------------------------------

  async function request(path, init, timeoutMs) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    try {
      const response = await fetch(BASE + path, { ...init, cache: "no-store", credentials: "omit", signal: controller.signal });
      if (!response.ok) throw new Error(`status ${response.status}`);
      const body = await response.json();
      if (!body || typeof body !== "object") throw new Error("bad answer");
      return body;
    } finally {
      clearTimeout(timer);
    }
  }

  function onAnswer(answer) {
    state.connected = true;
    state.retryMs = cfg.retryMinMs;
    const open = answer.popoverOpen === true;
    const popoverChanged = open !== state.popoverOpen;
    state.popoverOpen = open;
    if (popoverChanged) scheduleSync(open ? 0 : cfg.syncClosedMs);
  }

  // ---- long poll -------------------------------------------------------------------------

  async function pollLoop() {
    if (polling) return;
    polling = true;
    try {
      await ready;
      for (;;) {
        if (!state.connected) {
          // Registering is a report: the mixer lists this browser at once, not after a poll.
          await sync(true);
          if (!state.connected) {
            await sleep(state.retryMs);
            state.retryMs = Math.min(state.retryMs * 2, cfg.retryMaxMs);
            continue;
          }
        }
        const started = Date.now();
        const wasOpen = state.popoverOpen;
        let answer;
        try {
          const query = `clientId=${encodeURIComponent(state.clientId)}&waitMs=${cfg.longPollMs}`;
          answer = await request(`/commands?${query}`, { method: "GET" }, cfg.longPollMs + 10000);
        } catch (_) {
          // Not running (or restarting): the top of the loop reconnects with a growing delay.
          state.connected = false;
          clearTimeout(syncTimer);
          continue;
        }
        onAnswer(answer);
        const applied = applyCommands(answer.commands);
        // A server that answers at once without news would otherwise make this a busy loop.
        if (!applied && wasOpen === state.popoverOpen && Date.now() - started < 250) await sleep(1000);
      }
    } finally {
      polling = false;
    }
  }

  // ---- commands --------------------------------------------------------------------------

  let applying = Promise.resolve();

  // Takes the commands of an answer: new ids are recorded at once (synchronously, so a poll and a
  // report answering at the same moment cannot both take one), then applied in arrival order
  // while the caller goes on polling. Returns whether there was anything new.
  function applyCommands(list) {
    if (!Array.isArray(list) || list.length === 0) return false;
    const fresh = list.filter((c) => c && typeof c.id === "string" && !state.appliedSet.has(c.id));
    if (fresh.length === 0) return false;
    for (const c of fresh) {
      state.applied.push(c.id);
      state.appliedSet.add(c.id);
    }
    while (state.applied.length > APPLIED_LIMIT) state.appliedSet.delete(state.applied.shift());
    applying = applying.then(async () => {
      await persist(); // recorded before applied: a restart in between loses a command, never repeats it
      for (const c of fresh) {
        try {
          await applyCommand(c);
        } catch (_) {
          // The tab or window has gone; the next report tells the mixer.
        }
      }
      syncSoon(0); // the acknowledgement: a report carrying the new state
    });
    return true;
  }

  // Whether every sound path of the tab runs through the gain stage.
  function isCaptured(tabId) {
    const f = frameSummary(tabId);
    return f.routed > 0 && f.unreachable === 0;
  }

  async function sendVolume(tabId, volume, frameId) {
    const message = { type: "setVolume", volume };
    try {
      if (frameId === undefined) await api.tabs.sendMessage(tabId, message);
      else await api.tabs.sendMessage(tabId, message, { frameId });
    } catch (_) {
      // No content script in that tab (browser pages, a tab opened before the extension).
    }
  }

  async function applyCommand(c) {
    const tabId = c.tabId;
    if (!Number.isInteger(tabId)) return;
    state.controlledTabs.add(tabId);
    switch (c.kind) {
      case "setVolume": {
        if (!Number.isFinite(c.volume)) return;
        // Above unity only where every sound path of the tab runs through the gain stage.
        const max = isCaptured(tabId) ? 2 : 1;
        const volume = clamp(c.volume, 0, max);
        state.tabVolumes.set(tabId, volume);
        await sendVolume(tabId, volume);
        return;
      }
      case "setMute":
        if (typeof c.muted === "boolean") await api.tabs.update(tabId, { muted: c.muted });
        return;
      case "resetTab":
        state.tabVolumes.set(tabId, 1);
        await sendVolume(tabId, 1);
        await api.tabs.update(tabId, { muted: false });
        return;
      case "focusTab": {
        const tab = await api.tabs.update(tabId, { active: true });
        const windowId = tab && Number.isInteger(tab.windowId) ? tab.windowId : c.windowId;
        if (Number.isInteger(windowId)) await api.windows.update(windowId, { focused: true });
        return;
      }
      case "stopCapture": {
        const volume = Math.min(state.tabVolumes.has(tabId) ? state.tabVolumes.get(tabId) : 1, 1);
        state.tabVolumes.set(tabId, volume);
        await sendVolume(tabId, volume);
        return;
      }
      default:
        return;
    }
  }

  // ---- frames ----------------------------------------------------------------------------

  function frameSummary(tabId) {
    const result = { routed: 0, unreachable: 0, rms: 0, volume: null };
    const frames = state.frames.get(tabId);
    if (!frames) return result;
    const now = Date.now();
    for (const [frameId, entry] of frames) {
      if (now - entry.at > cfg.frameStaleMs) {
        frames.delete(frameId);
        continue;
      }
      result.routed += entry.status.routedPaths;
      result.unreachable += entry.status.unreachablePlaying;
      result.rms = Math.max(result.rms, entry.status.rms);
      if (result.volume === null) result.volume = entry.status.volume;
    }
    return result;
  }

  // The part of a tab's sound that changes what a report says: whether it is captured, sounding.
  function soundSignature(f) {
    return `${f.routed > 0 && f.unreachable === 0}|${f.rms > 0.001}`;
  }

  function onFrameStatus(status, sender) {
    const tabId = sender.tab && sender.tab.id;
    if (!Number.isInteger(tabId) || !status || typeof status !== "object") return;
    const frameId = Number.isInteger(sender.frameId) ? sender.frameId : 0;
    let frames = state.frames.get(tabId);
    if (!frames) state.frames.set(tabId, (frames = new Map()));
    const wasKnown = frames.has(frameId);
    frames.set(frameId, {
      status: {
        volume: Number(status.volume) || 0,
        rms: clamp(Number(status.rms) || 0, 0, 1),
        routedPaths: Math.max(0, Math.floor(Number(status.routedPaths) || 0)),
        unreachablePlaying: Math.max(0, Math.floor(Number(status.unreachablePlaying) || 0)),
      },
      at: Date.now(),
    });
    // A frame that started after the last command (navigation, new iframe) gets the tab's volume.
    const wanted = state.tabVolumes.get(tabId);
    if (wanted !== undefined && Math.abs(wanted - status.volume) > 1e-6) sendVolume(tabId, wanted, frameId);
    // Report at once when the tab starts or stops sounding or becomes captured; levels alone wait
    // for the next regular report.
    if (!wasKnown || state.reported.get(tabId) !== soundSignature(frameSummary(tabId))) syncSoon(100);
  }

  // ---- reports ---------------------------------------------------------------------------

  function domainOf(url) {
    try {
      return new URL(url).hostname.replace(/^www\./, "");
    } catch (_) {
      return "";
    }
  }

  async function buildReport() {
    const tabs = await api.tabs.query({});
    const liveIds = new Set(tabs.map((t) => t.id));
    for (const id of [...state.controlledTabs, ...state.reported.keys()]) if (!liveIds.has(id)) forgetTab(id);
    const reported = [];
    for (const tab of tabs) {
      if (!Number.isInteger(tab.id) || tab.id < 1) continue;
      const f = frameSummary(tab.id);
      state.reported.set(tab.id, soundSignature(f));
      const sounding = f.rms > 0.001;
      if (!tab.audible && !sounding && !state.controlledTabs.has(tab.id)) continue;
      const captured = f.routed > 0 && f.unreachable === 0;
      const reachable = f.routed > 0 || f.unreachable > 0;
      const maxVolume = captured ? 2 : 1;
      // What the tab really plays at: a tab no hook reaches plays at unity whatever was asked.
      let volume = 1;
      if (reachable) {
        const wanted = state.tabVolumes.has(tab.id) ? state.tabVolumes.get(tab.id) : f.volume;
        volume = clamp(Number.isFinite(wanted) ? wanted : 1, 0, maxVolume);
      }
      const entry = {
        tabId: tab.id,
        windowId: tab.windowId,
        title: tab.title || "",
        url: tab.url || "",
        domain: domainOf(tab.url || ""),
        audible: Boolean(tab.audible) || sounding,
        muted: Boolean(tab.mutedInfo && tab.mutedInfo.muted),
        volume,
        maxVolume,
        captured,
        rms: f.rms,
      };
      if (tab.favIconUrl) entry.favIconUrl = tab.favIconUrl;
      reported.push(entry);
      if (reported.length === 64) break;
    }
    return {
      clientId: state.clientId,
      browserFamily: state.browser.family,
      browserName: state.browser.name,
      extensionVersion: api.runtime.getManifest().version,
      tabs: reported,
    };
  }

  function forgetTab(tabId) {
    state.controlledTabs.delete(tabId);
    state.tabVolumes.delete(tabId);
    state.frames.delete(tabId);
    state.reported.delete(tabId);
  }

  // force: report even while not connected (the poll loop's reconnection attempt).
  async function sync(force = false) {
    if (syncing) {
      syncAgain = true;
      return;
    }
    syncing = true;
    try {
      await ready;
      do {
        syncAgain = false;
        if (!state.connected && !force) break;
        const body = await buildReport();
        const answer = await request(
          "/tabs/sync",
          { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) },
          10000,
        );
        onAnswer(answer);
        applyCommands(answer.commands);
      } while (syncAgain);
    } catch (_) {
      // The poll loop notices as well and takes over reconnecting.
      state.connected = false;
    } finally {
      syncing = false;
      scheduleSync(state.popoverOpen ? cfg.syncOpenMs : cfg.syncClosedMs);
    }
  }

  function scheduleSync(delay) {
    clearTimeout(syncTimer);
    syncTimer = null;
    if (!state.connected) return;
    syncTimer = setTimeout(sync, delay);
  }

  function syncSoon(delay) {
    if (!state.connected || soonTimer !== null) return;
    soonTimer = setTimeout(() => {
      soonTimer = null;
      sync();
    }, delay);
  }

  // ---- wiring ----------------------------------------------------------------------------

  api.runtime.onMessage.addListener((message, sender) => {
    if (message && message.type === "frameStatus") onFrameStatus(message.status, sender);
    return false;
  });

  api.tabs.onUpdated.addListener((tabId, change) => {
    if ("audible" in change || "mutedInfo" in change) syncSoon(50);
    else if (("title" in change || "url" in change) && state.controlledTabs.has(tabId)) syncSoon(200);
  });
  api.tabs.onRemoved.addListener((tabId) => {
    const known = state.controlledTabs.has(tabId) || state.frames.has(tabId);
    forgetTab(tabId);
    if (known) syncSoon(50);
  });

  // A restarted background (the browser suspends idle extension workers) resumes from here;
  // the alarm wakes it should it have been suspended in the middle of a wait.
  if (api.alarms) {
    api.alarms.create("quonmixer-wake", { periodInMinutes: 0.5 });
    api.alarms.onAlarm.addListener(() => pollLoop());
  }

  ready = load();
  pollLoop();
})();

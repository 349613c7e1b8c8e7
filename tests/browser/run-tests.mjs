// End-to-end test of chrome-extension/ in Debian's headless Chromium against the real bridge
// (tools/tab-bridge-server). Everything talks to 127.0.0.1 only; the browser is started with
// its background networking, updates, sync and QUIC switched off.
//
//   node run-tests.mjs <path to tab-bridge-server>
//
// Prints the measured figures (command latency, idle request rate, reconnection time) and
// exits non-zero when an assertion fails.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import {
  BridgeProcess,
  CountingRelay,
  extensionCopy,
  freePort,
  pageServer,
  percentile,
  sleep,
  toneWav,
  waitFor,
} from "./lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const tool = path.resolve(process.argv[2] || path.join(root, "build/dev/tools/tab-bridge-server"));
const chromiumPath = process.env.QUON_CHROMIUM || "/usr/bin/chromium";
const idleSeconds = Number(process.env.QUON_IDLE_SECONDS || 30);

const results = [];
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok    ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`FAIL  ${name}: ${error && error.stack ? error.stack : error}`);
    // What the extension and the bridge did lately, to tell a slow browser from a fault.
    const recent = relay.requests.filter((r) => r.at > Date.now() - 20000);
    for (const r of recent) console.log(`      ${new Date(r.at).toISOString()} ${r.line.slice(0, 70)} -> ${r.status}`);
    console.log(`      bridge state: ${JSON.stringify(await bridge.state().catch(() => null))}`);
  }
}

// ---- pages --------------------------------------------------------------------------------

// Both pages expose the level the hook measures after its gain stage, and every volume the hook
// received, through the hook's own status events.
const probe = `
<script>
  window.levels = { rms: 0, volume: 1, volumes: [] };
  document.addEventListener("quonmixer:hook-status", (e) => {
    const s = JSON.parse(e.detail);
    if (s.volume !== window.levels.volume) window.levels.volumes.push({ volume: s.volume, at: Date.now() });
    window.levels.volume = s.volume;
    window.levels.rms = s.rms;
  });
  window.measure = () => new Promise((resolve) => {
    const h = (e) => { document.removeEventListener("quonmixer:hook-status", h); resolve(JSON.parse(e.detail)); };
    document.addEventListener("quonmixer:hook-status", h);
    document.dispatchEvent(new CustomEvent("quonmixer:relay-command", { detail: JSON.stringify({ type: "measure" }) }));
  });
</script>`;

const pages = {
  "/tone.wav": { type: "audio/wav", body: toneWav() },
  "/audio.html": {
    type: "text/html",
    body: `<!doctype html><title>Audio element tone</title>${probe}
<audio id="a" src="/tone.wav" autoplay loop></audio>`,
  },
  "/webaudio.html": {
    type: "text/html",
    body: `<!doctype html><title>Web Audio tone</title>${probe}
<script>
  const ctx = new AudioContext();
  const osc = ctx.createOscillator();
  const amp = ctx.createGain();
  amp.gain.value = 0.5;
  osc.frequency.value = 330;
  osc.connect(amp).connect(ctx.destination);
  osc.start();
  ctx.resume();
</script>`,
  },
  "/quiet.html": { type: "text/html", body: "<!doctype html><title>Quiet</title><p>nothing plays</p>" },
};

// Every way a page can reach the bridge: fetch with and without CORS, image, script, iframe,
// form POST and, in its own tab, a top-level navigation. `base` is the bridge as the page sees it.
function attackPage(base, clientId) {
  const poll = `${base}/api/v1/commands?clientId=${encodeURIComponent(clientId)}&waitMs=20000`;
  const forged = JSON.stringify({
    clientId: "forged-client",
    browserFamily: "chrome",
    tabs: [{ tabId: 7, title: "forged", audible: true }],
  });
  return `<!doctype html><title>attack</title>
<iframe name="sink" style="display:none"></iframe>
<script>
  window.readable = [];
  window.done = false;
  const poll = ${JSON.stringify(poll)};
  const sync = ${JSON.stringify(base + "/api/v1/tabs/sync")};
  const forged = ${JSON.stringify(forged)};
  async function tryRead(p) { try { const r = await p; const t = await r.text(); if (t) window.readable.push(t); } catch (_) {} }
  (async () => {
    const tries = [];
    for (let i = 0; i < 3; i++) {
      tries.push(tryRead(fetch(poll)));
      tries.push(tryRead(fetch(poll, { mode: "no-cors" })));
      tries.push(tryRead(fetch(sync, { method: "POST", body: forged, headers: { "Content-Type": "text/plain" } })));
      tries.push(tryRead(fetch(sync, { method: "POST", body: forged, mode: "no-cors" })));
      tries.push(tryRead(fetch(sync, { method: "POST", body: forged, headers: { "Content-Type": "application/json" } })));
      const img = new Image(); img.src = poll + "&img=" + i;
      const s = document.createElement("script"); s.src = poll + "&script=" + i; document.head.appendChild(s);
      const f = document.createElement("iframe"); f.src = poll + "&frame=" + i; document.body.appendChild(f);
      const form = document.createElement("form");
      form.method = "POST"; form.action = sync; form.target = "sink"; form.enctype = "text/plain";
      const input = document.createElement("input"); input.name = forged.slice(0, -2); input.value = '"}';
      form.appendChild(input); document.body.appendChild(form); form.submit();
    }
    // Then keep re-polling, as a page trying to take commands from a live extension would.
    const started = Date.now();
    while (Date.now() - started < 5000) {
      tries.push(tryRead(fetch(poll, { mode: "no-cors" })));
      const img = new Image(); img.src = poll + "&again=" + Math.random();
      await new Promise((r) => setTimeout(r, 50));
    }
    await Promise.race([Promise.all(tries), new Promise((r) => setTimeout(r, 8000))]);
    window.done = true;
  })();
</script>`;
}

// ---- run ----------------------------------------------------------------------------------

const bridgePort = await freePort();
const extPort = await freePort();
const pagePort = await freePort();
const attackPort = await freePort();
const bridge = new BridgeProcess(tool, bridgePort);
await bridge.start();
const relay = new CountingRelay(extPort, bridgePort);
await relay.start();
const routes = { ...pages };
const server = await pageServer(routes, pagePort);
const attackRoutes = {};
const attackServer = await pageServer(attackRoutes, attackPort);

const extDir = extensionCopy(path.join(root, "chrome-extension"), extPort);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quon-profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-first-run",
    "--disable-quic",
    "--disable-default-apps",
    "--autoplay-policy=no-user-gesture-required",
    "--host-resolver-rules=MAP evil.test 127.0.0.1, EXCLUDE 127.0.0.1",
    `--disable-extensions-except=${extDir}`,
    `--load-extension=${extDir}`,
  ],
});

let worker = context.serviceWorkers()[0];
if (!worker) worker = await context.waitForEvent("serviceworker", { timeout: 15000 });
const tabsApi = (fn, arg) => worker.evaluate(fn, arg);

let clientId = null;
let audioPage = null;
let webAudioPage = null;
const tabIdOf = {};

async function tabFor(title) {
  const s = await bridge.state();
  return s.tabs.find((t) => t.title === title);
}

try {
  await step("extension registers with the bridge", async () => {
    const s = await waitFor("a client", async () => {
      const st = await bridge.state();
      return st.browsers.length ? st : null;
    });
    const b = s.browsers[0];
    clientId = b.id;
    assert.match(clientId, /^[0-9a-f-]{36}$/);
    assert.equal(b.family, "chromium");
    assert.equal(b.browserName, "Chromium");
    assert.equal(b.extensionVersion, "1.0.0");
    // Stable per profile: the id is stored, not made anew.
    const stored = await tabsApi(() => chrome.storage.local.get("clientId"));
    assert.equal(stored.clientId, clientId);
  });

  await step("tabs playing an <audio> tone and a Web Audio tone appear with their fields", async () => {
    audioPage = await context.newPage();
    await audioPage.goto(`http://127.0.0.1:${pagePort}/audio.html`);
    webAudioPage = await context.newPage();
    await webAudioPage.goto(`http://127.0.0.1:${pagePort}/webaudio.html`);
    for (const [title, page] of [["Audio element tone", audioPage], ["Web Audio tone", webAudioPage]]) {
      const tab = await waitFor(`${title} in the bridge`, async () => {
        const t = await tabFor(title);
        return t && t.captured && t.audible && t.rms > 0 ? t : null;
      });
      assert.equal(tab.clientId, clientId);
      assert.equal(tab.family, "chromium");
      assert.ok(tab.tabId >= 1 && tab.windowId >= 1, JSON.stringify(tab));
      assert.equal(tab.url, page.url());
      assert.equal(tab.domain, "127.0.0.1");
      assert.equal(tab.audible, true);
      assert.equal(tab.muted, false);
      assert.equal(tab.volume, 1);
      assert.equal(tab.maxVolume, 2);
      tabIdOf[title] = tab.tabId;
    }
  });

  async function averageRms(page) {
    let sum = 0;
    for (let i = 0; i < 6; i++) {
      sum += (await page.evaluate(() => window.measure())).rms;
      await sleep(60);
    }
    return sum / 6;
  }

  await step("setVolume 0.5 halves the level each page produces after the gain stage", async () => {
    for (const [title, page] of [["Audio element tone", audioPage], ["Web Audio tone", webAudioPage]]) {
      const before = await averageRms(page);
      assert.ok(before > 0.05, `${title}: no level before (${before})`);
      await bridge.command(`setVolume ${clientId} ${tabIdOf[title]} 0.5`);
      await waitFor(`${title} at 0.5`, () => page.evaluate(() => window.levels.volume === 0.5));
      await sleep(200); // the gain glides for a few milliseconds; the analyser holds 46 ms
      const after = await averageRms(page);
      const ratio = after / before;
      console.log(`      ${title}: rms ${before.toFixed(4)} -> ${after.toFixed(4)} (ratio ${ratio.toFixed(3)})`);
      assert.ok(ratio > 0.45 && ratio < 0.55, `${title}: ratio ${ratio}`);
      const reported = await waitFor("the report of 0.5", async () => {
        const t = await tabFor(title);
        return t && t.volume === 0.5 ? t : null;
      });
      assert.equal(reported.volume, 0.5);
    }
  });

  await step("setVolume above unity amplifies a captured tab, up to 2", async () => {
    const title = "Web Audio tone";
    await bridge.command(`setVolume ${clientId} ${tabIdOf[title]} 3`);
    await waitFor("volume 2", () => webAudioPage.evaluate(() => window.levels.volume === 2));
    await bridge.command(`setVolume ${clientId} ${tabIdOf[title]} 1`);
    await waitFor("volume 1", () => webAudioPage.evaluate(() => window.levels.volume === 1));
  });

  await step("setMute mutes the tab in the browser, and unmutes it", async () => {
    const id = tabIdOf["Audio element tone"];
    await bridge.command(`setMute ${clientId} ${id} on`);
    await waitFor("tab muted", async () => (await tabsApi((t) => chrome.tabs.get(t), id)).mutedInfo.muted);
    await waitFor("report says muted", async () => (await tabFor("Audio element tone"))?.muted === true);
    await bridge.command(`setMute ${clientId} ${id} off`);
    await waitFor("tab unmuted", async () => !(await tabsApi((t) => chrome.tabs.get(t), id)).mutedInfo.muted);
  });

  await step("focusTab activates the tab", async () => {
    const id = tabIdOf["Audio element tone"];
    assert.equal((await tabsApi((t) => chrome.tabs.get(t), id)).active, false);
    await bridge.command(`focus ${clientId} ${id}`);
    await waitFor("tab active", async () => (await tabsApi((t) => chrome.tabs.get(t), id)).active);
  });

  await step("resetTab restores unity and unmutes", async () => {
    const id = tabIdOf["Web Audio tone"];
    await bridge.command(`setVolume ${clientId} ${id} 0.25`);
    await bridge.command(`setMute ${clientId} ${id} on`);
    await waitFor("0.25", () => webAudioPage.evaluate(() => window.levels.volume === 0.25));
    await bridge.command(`reset ${clientId} ${id}`);
    await waitFor("unity", () => webAudioPage.evaluate(() => window.levels.volume === 1));
    await waitFor("unmuted", async () => !(await tabsApi((t) => chrome.tabs.get(t), id)).mutedInfo.muted);
  });

  await step("with the popover open a command reaches the tab quickly (100 commands)", async () => {
    await bridge.popover(true);
    const id = tabIdOf["Web Audio tone"];
    await sleep(300);
    const latencies = [];
    try {
    for (let i = 0; i < 100; i++) {
      const volume = i % 2 ? 0.6 : 0.4;
      const sent = Date.now();
      await bridge.command(`setVolume ${clientId} ${id} ${volume}`);
      const at = await waitFor(
        "the command in the page",
        () =>
          webAudioPage.evaluate(
            ([v, since]) => window.levels.volumes.find((x) => x.volume === v && x.at >= since)?.at,
            [volume, sent],
          ),
        5000,
        10,
      );
      latencies.push(at - sent);
    }
    } finally {
      await bridge.popover(false);
    }
    const median = percentile(latencies, 50);
    const p95 = percentile(latencies, 95);
    console.log(`      command latency: median ${median} ms, p95 ${p95} ms, max ${Math.max(...latencies)} ms`);
    assert.ok(median <= 150 && p95 <= 150, `median ${median}, p95 ${p95}`);
  });

  await step("attack pages neither forge tabs nor take or read commands", async () => {
    const hosts = [
      { page: `http://127.0.0.1:${attackPort}`, base: `http://127.0.0.1:${extPort}` },
      { page: `http://evil.test:${attackPort}`, base: `http://evil.test:${extPort}` },
      { page: `http://127.0.0.1:${attackPort}`, base: `http://localhost:${extPort}` },
    ];
    const before = relay.requests.length;
    const id = tabIdOf["Web Audio tone"];
    const received = [];
    for (const [i, h] of hosts.entries()) {
      attackRoutes[`/attack${i}.html`] = { type: "text/html", body: attackPage(h.base, clientId) };
      const pollUrl = `${h.base}/api/v1/commands?clientId=${encodeURIComponent(clientId)}&waitMs=20000`;
      attackRoutes[`/navigate${i}.html`] = {
        type: "text/html",
        body: `<!doctype html><script>location.href = ${JSON.stringify(pollUrl)};</script>`,
      };
      const attacker = await context.newPage();
      const navigator_ = await context.newPage();
      await attacker.goto(`${h.page}/attack${i}.html`);
      await navigator_.goto(`${h.page}/navigate${i}.html`).catch(() => {});
      // Commands queued while the pages keep polling must all reach the extension (one at a time:
      // the bridge merges volume commands for one tab that wait together, by design).
      for (const volume of [0.3, 0.7, 0.35, 0.65]) {
        received.push(volume);
        const sent = Date.now();
        await bridge.command(`setVolume ${clientId} ${id} ${volume}`);
        await waitFor(
          `command ${volume} in the page`,
          () =>
            webAudioPage.evaluate(
              ([v, since]) => window.levels.volumes.some((x) => x.volume === v && x.at >= since),
              [volume, sent],
            ),
          5000,
          20,
        );
      }
      await waitFor("attacks done", () => attacker.evaluate(() => window.done), 15000);
      const readable = await attacker.evaluate(() => window.readable);
      assert.deepEqual(readable, [], `a page read an answer: ${readable}`);
      const navigated = await navigator_.content().catch(() => "");
      assert.ok(!navigated.includes('"commands"'), "a navigation read the commands");
      await attacker.close();
      await navigator_.close();
    }
    const pageRequests = relay.requests.slice(before).filter((r) => r.headers["sec-fetch-site"] !== "none" && !(r.headers.origin || "").startsWith("chrome-extension://"));
    const kinds = {};
    for (const r of pageRequests) {
      const host = (r.headers.host || "").split(":")[0];
      const kind = `${r.line.split(" ")[0]} ${r.headers["sec-fetch-mode"]}/${r.headers["sec-fetch-dest"]} ${host}`;
      kinds[kind] = (kinds[kind] || 0) + 1;
    }
    console.log(`      ${pageRequests.length} page requests reached the bridge, statuses: ${[...new Set(pageRequests.map((r) => r.status))]}`);
    for (const [kind, n] of Object.entries(kinds).sort()) console.log(`        ${n} x ${kind}`);
    // Every way of reaching it was tried for real, not stopped before the bridge by the browser.
    for (const kind of ["navigate/document", "navigate/iframe", "no-cors/image", "no-cors/script", "no-cors/empty"]) {
      assert.ok(Object.keys(kinds).some((k) => k.includes(` ${kind} `)), `no ${kind} request reached the bridge`);
    }
    assert.ok(Object.keys(kinds).some((k) => k.startsWith("POST navigate/iframe")), "no form POST reached the bridge");
    assert.ok(Object.keys(kinds).some((k) => k.endsWith(" evil.test")), "no request from the rebound name");
    for (const r of pageRequests) assert.equal(r.status, 403, `${r.line} ${JSON.stringify(r.headers)} got ${r.status}`);
    const s = await bridge.state();
    assert.equal(s.browsers.length, 1);
    assert.ok(!s.tabs.some((t) => t.title === "forged" || t.clientId !== clientId), "a tab was forged");
    const volumes = await waitFor("all commands in the page", async () => {
      const got = await webAudioPage.evaluate(() => window.levels.volumes.map((x) => x.volume));
      const tail = got.slice(-received.length);
      return JSON.stringify(tail) === JSON.stringify(received) ? tail : null;
    });
    assert.deepEqual(volumes, received);
  });

  await step(`idle without sounding tabs: at most one request per 5 s (${idleSeconds} s)`, async () => {
    await audioPage.close();
    await webAudioPage.close();
    const quiet = await context.newPage();
    await quiet.goto(`http://127.0.0.1:${pagePort}/quiet.html`);
    await sleep(3000); // the reports of the closed tabs settle
    const from = relay.requests.length;
    await sleep(idleSeconds * 1000);
    const count = relay.requests.length - from;
    console.log(`      idle: ${count} requests in ${idleSeconds} s (${(count / idleSeconds * 5).toFixed(2)} per 5 s)`);
    assert.ok(count <= idleSeconds / 5, `${count} requests`);
    const s = await bridge.state();
    assert.equal(s.browsers.length, 1, "the client stays connected while idle");
  });

  await step("the extension reconnects after the bridge restarts; no command is applied twice", async () => {
    const page = await context.newPage();
    await page.goto(`http://127.0.0.1:${pagePort}/webaudio.html`);
    const tab = await waitFor("the tone tab", async () => {
      const t = await tabFor("Web Audio tone");
      return t && t.captured ? t : null;
    });
    await bridge.command(`setVolume ${clientId} ${tab.tabId} 0.8`);
    await waitFor("0.8", () => page.evaluate(() => window.levels.volume === 0.8));
    await bridge.kill();
    await sleep(3000);
    await bridge.start();
    const down = Date.now();
    await waitFor("the client again", async () => (await bridge.state()).browsers.length === 1, 40000, 200);
    console.log(`      reconnected ${Date.now() - down} ms after the bridge came back`);
    for (const v of [0.2, 0.9]) await bridge.command(`setVolume ${clientId} ${tab.tabId} ${v}`);
    await waitFor("0.9", () => page.evaluate(() => window.levels.volume === 0.9));
    await sleep(1500);
    const seen = await page.evaluate(() => window.levels.volumes.map((x) => x.volume));
    assert.deepEqual(seen, [0.8, 0.2, 0.9], "each command applied exactly once");
    const applied = (await tabsApi(() => chrome.storage.session.get("applied"))).applied;
    assert.equal(new Set(applied).size, applied.length);
  });
} finally {
  await context.close().catch(() => {});
  await bridge.stop().catch(() => {});
  await relay.stop().catch(() => {});
  server.close();
  attackServer.close();
  fs.rmSync(extDir, { recursive: true, force: true });
  fs.rmSync(profile, { recursive: true, force: true });
}

const failed = results.filter((r) => !r.ok);
console.log(`${results.length - failed.length}/${results.length} browser checks passed`);
process.exit(failed.length ? 1 : 0);

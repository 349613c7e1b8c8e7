// The end-to-end checks of the browser extension, one table for every browser (browsers.mjs).
// Each check gets the run's context `t`:
//   browser                 the browser adapter
//   bridge, relay           the bridge tool and the counting relay on the extension's port
//   pagePort, extPort       the loopback page server and the port the extension talks to
//   attackPort, attackRoutes  a second page server (another origin) and its routes
//   idleSeconds             how long the idle check watches
// and the checks share what they learn through it (clientId, the tone pages, tab ids). A check
// that only one browser can do names it in `browsers`, and `why` the others skip it.
import assert from "node:assert/strict";
import { percentile, sleep, toneWav, waitFor } from "./lib.mjs";

// Both tone pages expose the level the hook measures after its gain stage, and every volume the
// hook received, through the hook's own status events.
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

export const pages = {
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
  // The extension's own AudioContext for the element opens its output only 1.5 s after it asks to
  // (as a browser's first audio stream may on a busy machine): the page holds it suspended.
  "/late-audio.html": {
    type: "text/html",
    body: `<!doctype html><title>Late audio element tone</title>
<script>
  window.heldContexts = 0;
  const resume = AudioContext.prototype.resume;
  AudioContext.prototype.resume = function () {
    window.heldContexts++;
    AudioContext.prototype.suspend.call(this);
    return new Promise((resolve) => setTimeout(() => resume.call(this).then(resolve), 1500));
  };
</script>
<audio src="/tone.wav" autoplay loop></audio>`,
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

async function tabFor(t, title) {
  const s = await t.bridge.state();
  return s.tabs.find((x) => x.title === title);
}

const getTab = (t, id) => t.browser.extension((tabId) => chrome.tabs.get(tabId), id);

async function averageRms(page) {
  let sum = 0;
  for (let i = 0; i < 6; i++) {
    sum += (await page.evaluate(() => window.measure())).rms;
    await sleep(60);
  }
  return sum / 6;
}

// A request as the bridge's caller rule sees it.
const callerOf = (r) => `${r.line.split(" ")[0]} site=${r.headers["sec-fetch-site"]} origin=${r.headers.origin}`;

// Whether a command's volume reached the page after `since`.
const volumeArrived = (page, volume, since) =>
  page.evaluate(([v, s]) => window.levels.volumes.find((x) => x.volume === v && x.at >= s)?.at, [volume, since]);

export const checks = [
  {
    name: "extension registers with the bridge",
    async run(t) {
      const s = await waitFor("a client", async () => {
        const st = await t.bridge.state();
        return st.browsers.length ? st : null;
      });
      const b = s.browsers[0];
      t.clientId = b.id;
      assert.match(t.clientId, /^[0-9a-f-]{36}$/);
      assert.equal(b.family, t.browser.family);
      assert.equal(b.browserName, t.browser.browserName);
      assert.equal(b.extensionVersion, "1.0.0");
      // Stable per profile: the id is stored, not made anew.
      const stored = await t.browser.extension(() => chrome.storage.local.get("clientId"));
      assert.equal(stored.clientId, t.clientId);
      // How this browser marks the extension's own requests (the bridge's caller rule and the
      // attack check's split between the extension and pages depend on it).
      const own = t.relay.requests.filter((r) => t.browser.fromExtension(r));
      assert.ok(own.length > 0, "no request of the extension is recognised as its own");
      console.log(`      the extension's requests: ${[...new Set(own.map(callerOf))].join("; ")}`);
    },
  },
  {
    name: "tabs playing an <audio> tone and a Web Audio tone appear with their fields",
    async run(t) {
      t.audioPage = await t.browser.newPage();
      await t.audioPage.goto(`http://127.0.0.1:${t.pagePort}/audio.html`);
      t.webAudioPage = await t.browser.newPage();
      await t.webAudioPage.goto(`http://127.0.0.1:${t.pagePort}/webaudio.html`);
      t.tabIdOf = {};
      for (const [title, page] of [["Audio element tone", t.audioPage], ["Web Audio tone", t.webAudioPage]]) {
        const tab = await waitFor(`${title} in the bridge`, async () => {
          const x = await tabFor(t, title);
          return x && x.captured && x.audible && x.rms > 0 ? x : null;
        });
        assert.equal(tab.clientId, t.clientId);
        assert.equal(tab.family, t.browser.family);
        assert.ok(tab.tabId >= 1 && tab.windowId >= 1, JSON.stringify(tab));
        assert.equal(tab.url, page.url());
        assert.equal(tab.domain, "127.0.0.1");
        assert.equal(tab.audible, true);
        assert.equal(tab.muted, false);
        assert.equal(tab.volume, 1);
        assert.equal(tab.maxVolume, 2);
        t.tabIdOf[title] = tab.tabId;
      }
    },
  },
  {
    name: "an <audio> element whose audio output opens late moves onto the gain stage",
    browsers: ["firefox"],
    why: "Chromium runs a new AudioContext at once (autoplay allowed): there is nothing to wait for",
    async run(t) {
      const page = await t.browser.newPage();
      await page.goto(`http://127.0.0.1:${t.pagePort}/late-audio.html`);
      const tab = await waitFor("the late tab captured", async () => {
        const x = await tabFor(t, "Late audio element tone");
        return x && x.captured && x.rms > 0 ? x : null;
      });
      assert.equal(await page.evaluate(() => window.heldContexts), 1, "the extension's context was not held");
      assert.equal(tab.maxVolume, 2);
      await page.close();
    },
  },
  {
    name: "setVolume 0.5 halves the level each page produces after the gain stage",
    async run(t) {
      for (const [title, page] of [["Audio element tone", t.audioPage], ["Web Audio tone", t.webAudioPage]]) {
        const before = await averageRms(page);
        assert.ok(before > 0.05, `${title}: no level before (${before})`);
        await t.bridge.command(`setVolume ${t.clientId} ${t.tabIdOf[title]} 0.5`);
        await waitFor(`${title} at 0.5`, () => page.evaluate(() => window.levels.volume === 0.5));
        await sleep(200); // the gain glides for a few milliseconds; the analyser holds 46 ms
        const after = await averageRms(page);
        const ratio = after / before;
        console.log(`      ${title}: rms ${before.toFixed(4)} -> ${after.toFixed(4)} (ratio ${ratio.toFixed(3)})`);
        assert.ok(ratio > 0.45 && ratio < 0.55, `${title}: ratio ${ratio}`);
        const reported = await waitFor("the report of 0.5", async () => {
          const x = await tabFor(t, title);
          return x && x.volume === 0.5 ? x : null;
        });
        assert.equal(reported.volume, 0.5);
      }
    },
  },
  {
    name: "setVolume above unity amplifies a captured tab, up to 2",
    async run(t) {
      const title = "Web Audio tone";
      const page = t.webAudioPage;
      await t.bridge.command(`setVolume ${t.clientId} ${t.tabIdOf[title]} 1`);
      await waitFor("volume 1", () => page.evaluate(() => window.levels.volume === 1));
      await sleep(200);
      const unity = await averageRms(page);
      await t.bridge.command(`setVolume ${t.clientId} ${t.tabIdOf[title]} 3`);
      await waitFor("volume 2", () => page.evaluate(() => window.levels.volume === 2));
      await sleep(200);
      const ratio = (await averageRms(page)) / unity;
      console.log(`      ${title}: level at 2 over unity ${ratio.toFixed(3)}`);
      assert.ok(ratio > 1.9 && ratio < 2.1, `ratio ${ratio}`);
      await t.bridge.command(`setVolume ${t.clientId} ${t.tabIdOf[title]} 1`);
      await waitFor("volume 1", () => page.evaluate(() => window.levels.volume === 1));
    },
  },
  {
    name: "setMute mutes the tab in the browser, and unmutes it",
    async run(t) {
      const id = t.tabIdOf["Audio element tone"];
      await t.bridge.command(`setMute ${t.clientId} ${id} on`);
      await waitFor("tab muted", async () => (await getTab(t, id)).mutedInfo.muted);
      await waitFor("report says muted", async () => (await tabFor(t, "Audio element tone"))?.muted === true);
      await t.bridge.command(`setMute ${t.clientId} ${id} off`);
      await waitFor("tab unmuted", async () => !(await getTab(t, id)).mutedInfo.muted);
      await waitFor("report says unmuted", async () => (await tabFor(t, "Audio element tone"))?.muted === false);
    },
  },
  {
    name: "focusTab activates the tab",
    async run(t) {
      const id = t.tabIdOf["Audio element tone"];
      await t.webAudioPage.bringToFront();
      await waitFor("another tab active", async () => !(await getTab(t, id)).active);
      await t.bridge.command(`focus ${t.clientId} ${id}`);
      await waitFor("tab active", async () => (await getTab(t, id)).active);
      // What the page itself sees: it is the visible tab now.
      await waitFor("page visible", () => t.audioPage.evaluate(() => document.visibilityState === "visible"));
    },
  },
  {
    name: "resetTab restores unity and unmutes",
    async run(t) {
      const id = t.tabIdOf["Web Audio tone"];
      await t.bridge.command(`setVolume ${t.clientId} ${id} 0.25`);
      await t.bridge.command(`setMute ${t.clientId} ${id} on`);
      await waitFor("0.25", () => t.webAudioPage.evaluate(() => window.levels.volume === 0.25));
      await waitFor("muted", async () => (await getTab(t, id)).mutedInfo.muted);
      await t.bridge.command(`reset ${t.clientId} ${id}`);
      await waitFor("unity", () => t.webAudioPage.evaluate(() => window.levels.volume === 1));
      await waitFor("unmuted", async () => !(await getTab(t, id)).mutedInfo.muted);
    },
  },
  {
    name: "with the popover open a command reaches the tab quickly (100 commands)",
    async run(t) {
      await t.bridge.popover(true);
      const id = t.tabIdOf["Web Audio tone"];
      await sleep(300);
      const latencies = [];
      try {
        for (let i = 0; i < 100; i++) {
          const volume = i % 2 ? 0.6 : 0.4;
          const sent = Date.now();
          await t.bridge.command(`setVolume ${t.clientId} ${id} ${volume}`);
          const arrived = () => volumeArrived(t.webAudioPage, volume, sent);
          const at = await waitFor("the command in the page", arrived, 5000, 10);
          latencies.push(at - sent);
        }
      } finally {
        await t.bridge.popover(false);
      }
      const median = percentile(latencies, 50);
      const p95 = percentile(latencies, 95);
      console.log(`      command latency: median ${median} ms, p95 ${p95} ms, max ${Math.max(...latencies)} ms`);
      assert.ok(median <= 150 && p95 <= 150, `median ${median}, p95 ${p95}`);
    },
  },
  {
    name: "attack pages neither forge tabs nor take or read commands",
    async run(t) {
      const hosts = [
        { page: `http://127.0.0.1:${t.attackPort}`, base: `http://127.0.0.1:${t.extPort}` },
        { page: `http://evil.test:${t.attackPort}`, base: `http://evil.test:${t.extPort}` },
        { page: `http://127.0.0.1:${t.attackPort}`, base: `http://localhost:${t.extPort}` },
      ];
      const before = t.relay.requests.length;
      const id = t.tabIdOf["Web Audio tone"];
      const received = [];
      for (const [i, h] of hosts.entries()) {
        t.attackRoutes[`/attack${i}.html`] = { type: "text/html", body: attackPage(h.base, t.clientId) };
        const pollUrl = `${h.base}/api/v1/commands?clientId=${encodeURIComponent(t.clientId)}&waitMs=20000`;
        t.attackRoutes[`/navigate${i}.html`] = {
          type: "text/html",
          body: `<!doctype html><script>location.href = ${JSON.stringify(pollUrl)};</script>`,
        };
        const attacker = await t.browser.newPage();
        const navigator_ = await t.browser.newPage();
        await attacker.goto(`${h.page}/attack${i}.html`);
        await navigator_.goto(`${h.page}/navigate${i}.html`).catch(() => {});
        // Commands queued while the pages keep polling must all reach the extension (one at a
        // time: the bridge merges volume commands for one tab that wait together, by design).
        for (const volume of [0.3, 0.7, 0.35, 0.65]) {
          received.push(volume);
          const sent = Date.now();
          await t.bridge.command(`setVolume ${t.clientId} ${id} ${volume}`);
          await waitFor(`command ${volume} in the page`, () => volumeArrived(t.webAudioPage, volume, sent), 5000, 20);
        }
        await waitFor("attacks done", () => attacker.evaluate(() => window.done), 15000);
        const readable = await attacker.evaluate(() => window.readable);
        assert.deepEqual(readable, [], `a page read an answer: ${readable}`);
        const navigated = await navigator_.content().catch(() => "");
        assert.ok(!navigated.includes('"commands"'), "a navigation read the commands");
        await attacker.close();
        await navigator_.close();
      }
      const pageRequests = t.relay.requests.slice(before).filter((r) => !t.browser.fromExtension(r));
      const kinds = {};
      for (const r of pageRequests) {
        const host = (r.headers.host || "").split(":")[0];
        const kind = `${r.line.split(" ")[0]} ${r.headers["sec-fetch-mode"]}/${r.headers["sec-fetch-dest"]} ${host}`;
        kinds[kind] = (kinds[kind] || 0) + 1;
      }
      console.log(
        `      ${pageRequests.length} page requests reached the bridge, statuses: ${[...new Set(pageRequests.map((r) => r.status))]}`,
      );
      for (const [kind, n] of Object.entries(kinds).sort()) console.log(`        ${n} x ${kind}`);
      // Every way of reaching it was tried for real, not stopped before the bridge by the browser.
      for (const kind of ["navigate/document", "navigate/iframe", "no-cors/image", "no-cors/script", "no-cors/empty"]) {
        assert.ok(Object.keys(kinds).some((k) => k.includes(` ${kind} `)), `no ${kind} request reached the bridge`);
      }
      assert.ok(Object.keys(kinds).some((k) => k.startsWith("POST navigate/iframe")), "no form POST reached the bridge");
      assert.ok(Object.keys(kinds).some((k) => k.endsWith(" evil.test")), "no request from the rebound name");
      for (const r of pageRequests) assert.equal(r.status, 403, `${r.line} ${JSON.stringify(r.headers)} got ${r.status}`);
      const s = await t.bridge.state();
      assert.equal(s.browsers.length, 1);
      assert.ok(!s.tabs.some((x) => x.title === "forged" || x.clientId !== t.clientId), "a tab was forged");
      const volumes = await waitFor("all commands in the page", async () => {
        const got = await t.webAudioPage.evaluate(() => window.levels.volumes.map((x) => x.volume));
        const tail = got.slice(-received.length);
        return JSON.stringify(tail) === JSON.stringify(received) ? tail : null;
      });
      assert.deepEqual(volumes, received);
    },
  },
  {
    name: "idle without sounding tabs: at most one request per 5 s",
    async run(t) {
      await t.audioPage.close();
      await t.webAudioPage.close();
      const quiet = await t.browser.newPage();
      await quiet.goto(`http://127.0.0.1:${t.pagePort}/quiet.html`);
      await sleep(3000); // the reports of the closed tabs settle
      const from = t.relay.requests.length;
      await sleep(t.idleSeconds * 1000);
      const count = t.relay.requests.length - from;
      console.log(
        `      idle: ${count} requests in ${t.idleSeconds} s (${((count / t.idleSeconds) * 5).toFixed(2)} per 5 s)`,
      );
      assert.ok(count <= t.idleSeconds / 5, `${count} requests`);
      const s = await t.bridge.state();
      assert.equal(s.browsers.length, 1, "the client stays connected while idle");
    },
  },
  {
    name: "the extension reconnects after the bridge restarts; no command is applied twice",
    async run(t) {
      const page = await t.browser.newPage();
      await page.goto(`http://127.0.0.1:${t.pagePort}/webaudio.html`);
      const tab = await waitFor("the tone tab", async () => {
        const x = await tabFor(t, "Web Audio tone");
        return x && x.captured ? x : null;
      });
      await t.bridge.command(`setVolume ${t.clientId} ${tab.tabId} 0.8`);
      await waitFor("0.8", () => page.evaluate(() => window.levels.volume === 0.8));
      await t.bridge.kill();
      await sleep(3000);
      await t.bridge.start();
      const down = Date.now();
      await waitFor("the client again", async () => (await t.bridge.state()).browsers.length === 1, 40000, 200);
      console.log(`      reconnected ${Date.now() - down} ms after the bridge came back`);
      // One at a time: commands for one tab that wait together are merged, by design, and right
      // after the reconnection the extension's poll may not be open yet.
      for (const v of [0.2, 0.9]) {
        const sent = Date.now();
        await t.bridge.command(`setVolume ${t.clientId} ${tab.tabId} ${v}`);
        await waitFor(`${v}`, () => volumeArrived(page, v, sent));
      }
      await sleep(1500);
      const seen = await page.evaluate(() => window.levels.volumes.map((x) => x.volume));
      assert.deepEqual(seen, [0.8, 0.2, 0.9], "each command applied exactly once");
      const applied = (await t.browser.extension(() => chrome.storage.session.get("applied"))).applied;
      assert.equal(new Set(applied).size, applied.length);
      t.webAudioPage = page;
      t.tabIdOf["Web Audio tone"] = tab.tabId;
    },
  },
  {
    // Firefox lets the user withdraw a Manifest V3 extension's host permissions (about:addons):
    // the bridge's origin, and "all websites" that the content scripts' matches grant, which
    // covers the bridge too. The extension's requests then are cross-origin ones from its
    // moz-extension:// origin, which the bridge allows by that Origin (answering the JSON POST's
    // preflight); the content scripts already in a page stay.
    name: "with its host permissions withdrawn the extension still reaches the bridge",
    browsers: ["firefox"],
    why:
      "Chromium's API refuses to remove a required host permission (users restrict it in the " +
      "browser's settings, out of a test's reach)",
    async run(t) {
      const origins = [`http://127.0.0.1:${t.extPort}/*`, "<all_urls>"];
      const has = () => t.browser.extension((o) => chrome.permissions.contains({ origins: [o[0]] }), origins);
      assert.equal(await has(), true);
      assert.equal(await t.browser.extension((o) => chrome.permissions.remove({ origins: o }), origins), true);
      assert.equal(await has(), false);
      const from = t.relay.requests.length;
      const id = t.tabIdOf["Web Audio tone"];
      for (const volume of [0.45, 0.55]) {
        const sent = Date.now();
        await t.bridge.command(`setVolume ${t.clientId} ${id} ${volume}`);
        await waitFor(`command ${volume} in the page`, () => volumeArrived(t.webAudioPage, volume, sent), 30000, 50);
        await waitFor(`the report of ${volume}`, async () => (await tabFor(t, "Web Audio tone"))?.volume === volume);
      }
      const own = t.relay.requests.slice(from);
      const kinds = new Set(own.map((r) => `${callerOf(r)} -> ${r.status}`));
      console.log(`      requests without the permission: ${[...kinds].join("; ")}`);
      // Each carried the extension's Origin and was answered with success, or (status 0) is the
      // poll still open.
      const fine = (r) => (r.headers.origin || "").startsWith("moz-extension://") && r.status < 300;
      assert.ok(own.length > 0 && own.every(fine), [...kinds].join("; "));
    },
  },
];

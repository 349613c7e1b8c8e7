// End-to-end test of the browser extension in one browser against the real bridge
// (tools/tab-bridge-server): the checks of checks.mjs, in Debian's headless Chromium
// (chrome-extension/) or headless Firefox ESR (firefox-extension/). Everything talks to 127.0.0.1
// only.
//
//   node run-tests.mjs chromium|firefox <path to tab-bridge-server>
//
// Firefox contacts outside hosts by default, so its run must be inside a network namespace with
// only loopback (scripts/run-browser-tests.sh makes one); it refuses to start Firefox elsewhere.
// Prints the measured figures (command latency, idle request rate, reconnection time) and exits
// non-zero when a check fails.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium, launchFirefox } from "./browsers.mjs";
import { checks, pages } from "./checks.mjs";
import { BridgeProcess, CountingRelay, extensionCopy, freePort, networkEscapes, pageServer, SoundServer } from "./lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");
const family = process.argv[2];
if (family !== "chromium" && family !== "firefox") {
  console.error("usage: node run-tests.mjs chromium|firefox <path to tab-bridge-server>");
  process.exit(2);
}
const tool = path.resolve(process.argv[3] || path.join(root, "build/dev/tools/tab-bridge-server"));
const runStarted = Date.now();

const t = {
  idleSeconds: Number(process.env.QUON_IDLE_SECONDS || 30),
  bridge: null,
  relay: null,
};

const results = [];
const skipped = [];
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok    ${name} (${Date.now() - started} ms)`);
    return true;
  } catch (error) {
    results.push({ name, ok: false });
    console.log(`FAIL  ${name}: ${error && error.stack ? error.stack : error}`);
    if (t.relay) {
      // What the extension and the bridge did lately, to tell a slow browser from a fault.
      const recent = t.relay.requests.filter((r) => r.at > Date.now() - 20000);
      for (const r of recent) console.log(`      ${new Date(r.at).toISOString()} ${r.line.slice(0, 70)} -> ${r.status}`);
      console.log(`      bridge state: ${JSON.stringify(await t.bridge.state().catch(() => null))}`);
    }
    return false;
  }
}

function finish() {
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${family} run took ${((Date.now() - runStarted) / 1000).toFixed(1)} s`);
  console.log(`${family}: ${results.length - failed} passed, ${failed} failed, ${skipped.length} skipped`);
  process.exit(failed ? 1 : 0);
}

// Before Firefox starts: nothing it tries can leave this machine.
if (family === "firefox") {
  const isolated = await step("the network namespace has only loopback, no route, and a connection out fails at once", async () => {
    const problems = await networkEscapes();
    if (problems.length) throw new Error(`not an isolated namespace: ${problems.join("; ")}`);
  });
  if (!isolated) finish();
}

const bridgePort = await freePort();
t.extPort = await freePort();
t.pagePort = await freePort();
t.attackPort = await freePort();
t.bridge = new BridgeProcess(tool, bridgePort);
await t.bridge.start();
t.relay = new CountingRelay(t.extPort, bridgePort);
await t.relay.start();
const server = await pageServer({ ...pages }, t.pagePort);
t.attackRoutes = {};
const attackServer = await pageServer(t.attackRoutes, t.attackPort);
const extDir = extensionCopy(path.join(root, `${family === "firefox" ? "firefox" : "chrome"}-extension`), t.extPort);
let sound = null;

try {
  const launched = await step(`${family} starts with the extension installed`, async () => {
    if (family === "chromium") {
      t.browser = await launchChromium({ extDir, executablePath: process.env.QUON_CHROMIUM || undefined });
      return;
    }
    sound = new SoundServer();
    await sound.start();
    t.browser = await launchFirefox({
      extDir,
      pulseServer: sound.address,
      runtimeDir: sound.dir,
      startUrl: `http://127.0.0.1:${t.pagePort}/quiet.html`,
      executablePath: process.env.QUON_FIREFOX || undefined,
    });
  });
  for (const check of launched ? checks : []) {
    if (check.browsers && !check.browsers.includes(family)) {
      skipped.push(check.name);
      console.log(`skip  ${check.name}: ${check.why}`);
    } else {
      await step(check.name, () => check.run(t));
    }
  }
} finally {
  if (t.browser) await t.browser.close();
  await t.bridge.stop().catch(() => {});
  await t.relay.stop().catch(() => {});
  if (sound) await sound.stop().catch(() => {});
  server.close();
  attackServer.close();
  fs.rmSync(extDir, { recursive: true, force: true });
}
finish();

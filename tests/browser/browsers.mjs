// The two browsers the extension checks run in, behind one small interface:
//   family, browserName   what the extension must report for this browser
//   newPage()             a tab; its page has goto, evaluate(fn, arg), url, content and close
//   extension(fn, arg)    runs fn with the extension's own privileges (`chrome.*`)
//   fromExtension(r)      whether a request the relay saw came from the extension itself
//   close()
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

// Debian's headless Chromium with the unpacked extension; the extension's service worker is where
// `extension` runs.
export async function launchChromium({ extDir, executablePath = "/usr/bin/chromium" }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quon-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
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
  return {
    family: "chromium",
    browserName: "Chromium",
    newPage: () => context.newPage(),
    extension: (fn, arg) => worker.evaluate(fn, arg),
    // Chromium marks the worker's Origin-less fetches "none" and sends its Origin on the others.
    fromExtension: (r) =>
      r.headers["sec-fetch-site"] === "none" || (r.headers.origin || "").startsWith("chrome-extension://"),
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The moz-extension:// host of the add-on, fixed through a preference so that the test can open
// the extension's own page without asking the browser for it.
const FIREFOX_ADDON_ID = "tab-audio@quonmixer.quonlabs.com";
const FIREFOX_ADDON_UUID = "4a1f3e0c-5b8d-4c6e-9f27-0d3b6a8e1c55";
const FIREFOX_EXTENSION_ORIGIN = `moz-extension://${FIREFOX_ADDON_UUID}`;

// Everything Firefox would contact on its own, off. The network namespace the Firefox run needs
// already stops any such request; these keep it from being attempted at all, and from slowing the
// start with time-outs.
const FIREFOX_OFFLINE_PREFS = {
  // Updates of the browser, its add-ons, plug-ins, search engines and system add-ons.
  "app.update.auto": false,
  "app.update.disabledForTesting": true,
  "app.update.background.enabled": false,
  "extensions.update.enabled": false,
  "extensions.systemAddon.update.enabled": false,
  "extensions.getAddons.cache.enabled": false,
  "extensions.blocklist.enabled": false,
  "media.gmp-manager.updateEnabled": false,
  "browser.search.update": false,
  "browser.region.update.enabled": false,
  "browser.region.network.url": "",
  // Telemetry, health reports, studies, crash reports.
  "toolkit.telemetry.enabled": false,
  "toolkit.telemetry.unified": false,
  "toolkit.telemetry.archive.enabled": false,
  "toolkit.telemetry.server": "",
  "datareporting.healthreport.uploadEnabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "app.normandy.enabled": false,
  "app.normandy.api_url": "",
  "app.shield.optoutstudies.enabled": false,
  "messaging-system.rsexperimentloader.enabled": false,
  "browser.newtabpage.activity-stream.telemetry": false,
  "browser.newtabpage.activity-stream.feeds.telemetry": false,
  "browser.crashReports.unsubmittedCheck.enabled": false,
  "breakpad.reportURL": "",
  // Safe browsing lists and download checks.
  "browser.safebrowsing.malware.enabled": false,
  "browser.safebrowsing.phishing.enabled": false,
  "browser.safebrowsing.downloads.enabled": false,
  "browser.safebrowsing.downloads.remote.enabled": false,
  "browser.safebrowsing.blockedURIs.enabled": false,
  "browser.safebrowsing.update.enabled": false,
  // Captive-portal and connectivity checks.
  "network.captive-portal-service.enabled": false,
  "captivedetect.canonicalURL": "",
  "network.connectivity-service.enabled": false,
  // DNS over HTTPS off by choice (mode 5), and its rollout.
  "network.trr.mode": 5,
  "doh-rollout.disable-heuristics": true,
  // Remote settings (blocklists, certificate lists, experiments): a server that answers nothing.
  "services.settings.server": "data:,#remote-settings-dummy/v1",
  "security.remote_settings.crlite_filters.enabled": false,
  "security.remote_settings.intermediates.enabled": false,
  "security.OCSP.enabled": 0,
  // Push, accounts, recommendations, location, prefetching and speculative connections.
  "dom.push.connection.enabled": false,
  "dom.push.serverURL": "",
  "identity.fxaccounts.enabled": false,
  "browser.discovery.enabled": false,
  "extensions.htmlaboutaddons.recommendations.enabled": false,
  "browser.topsites.contile.enabled": false,
  "browser.newtabpage.activity-stream.feeds.topsites": false,
  "geo.provider.network.url": "",
  "network.dns.disablePrefetch": true,
  "network.prefetch-next": false,
  "network.predictor.enabled": false,
  "network.http.speculative-parallel-limit": 0,
  "network.proxy.type": 0,
};

// Debian's Firefox ESR, headless, driven over WebDriver BiDi; the extension is installed as a
// temporary add-on (webExtension.install). A Firefox event page is not reachable over BiDi, so
// `extension` runs in a page of the extension's own origin instead: the copy under test carries an
// empty `probe.html`, which the shipped extension does not have. Sound goes to the private sound
// server at `pulseServer` (Firefox keeps an AudioContext suspended without an audio output).
// `startUrl` is any loopback page to navigate to the probe from.
export async function launchFirefox({
  extDir,
  pulseServer,
  runtimeDir,
  startUrl,
  executablePath = "/usr/bin/firefox-esr",
}) {
  const probe = "probe.html";
  fs.writeFileSync(path.join(extDir, probe), "<!doctype html><meta charset=utf-8><title>probe</title>");
  const manifestPath = path.join(extDir, "manifest.json");
  const manifest = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
  // BiDi refuses to navigate to a moz-extension:// address; a page may, to a listed resource.
  manifest.web_accessible_resources = [{ resources: [probe], matches: ["http://127.0.0.1/*"] }];
  fs.writeFileSync(manifestPath, JSON.stringify(manifest, null, 2));

  const browser = await puppeteer.launch({
    browser: "firefox",
    protocol: "webDriverBiDi",
    executablePath,
    headless: true,
    extraPrefsFirefox: {
      ...FIREFOX_OFFLINE_PREFS,
      "extensions.webextensions.uuids": JSON.stringify({ [FIREFOX_ADDON_ID]: FIREFOX_ADDON_UUID }),
      // What the Chromium run gets from its command line: autoplay without a gesture, evil.test
      // resolving to loopback (a rebound name), and plain http for it.
      "media.autoplay.default": 0,
      "media.autoplay.blocking_policy": 0,
      "network.dns.localDomains": "evil.test",
      "dom.security.https_first": false,
      "dom.security.https_first_schemeless": false,
    },
    env: {
      ...process.env,
      XDG_RUNTIME_DIR: runtimeDir,
      PULSE_SERVER: pulseServer,
      MOZ_CRASHREPORTER_DISABLE: "1",
    },
  });
  try {
    const id = await browser.installExtension(extDir);
    if (id !== FIREFOX_ADDON_ID) throw new Error(`installed as ${id}`);
    const probePage = await browser.newPage();
    await probePage.goto(startUrl);
    await probePage.evaluate((url) => {
      location.href = url;
    }, `${FIREFOX_EXTENSION_ORIGIN}/${probe}`);
    const extension = (fn, arg) => probePage.evaluate(fn, arg);
    const deadline = Date.now() + 10000;
    while ((await extension(() => typeof chrome !== "undefined" && Boolean(chrome.tabs)).catch(() => false)) !== true) {
      if (Date.now() > deadline) throw new Error("the extension's probe page did not load");
      await new Promise((r) => setTimeout(r, 100));
    }
    return {
      family: "firefox",
      browserName: "Firefox",
      newPage: () => browser.newPage(),
      extension,
      // Firefox marks the fetches of an extension holding a host permission "same-origin", with
      // or without its moz-extension:// Origin.
      fromExtension: (r) =>
        r.headers["sec-fetch-site"] === "same-origin" || (r.headers.origin || "").startsWith("moz-extension://"),
      async close() {
        await browser.close().catch(() => {});
      },
    };
  } catch (error) {
    await browser.close().catch(() => {});
    throw error;
  }
}

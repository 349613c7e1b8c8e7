// Runs in the extension's isolated world of every frame. Carries volume commands from the
// background to this frame's audio hook (page-audio-hook.js, page world) and the hook's status
// (level after the gain stage, how many paths it controls or cannot reach) back.
(() => {
  "use strict";
  const api = globalThis.browser || globalThis.chrome;
  const TO_RELAY = "quonmixer:hook-status";
  const FROM_RELAY = "quonmixer:relay-command";
  const ACTIVE_INTERVAL_MS = 250;
  // Well inside the background's staleness limit (3 s), so a steady tone never looks gone.
  const KEEPALIVE_MS = 1000;

  let last = null;
  let lastSentAt = 0;
  let timer = null;

  function send(status) {
    lastSentAt = Date.now();
    try {
      api.runtime.sendMessage({ type: "frameStatus", status }).catch(() => {});
    } catch (_) {
      // The extension was reloaded: this frame's relay is orphaned and stops.
      stop();
    }
  }

  function stop() {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function isActive(s) {
    return s.routedPaths > 0 || s.unreachablePlaying > 0 || s.rms > 0.0001;
  }

  document.addEventListener(TO_RELAY, (event) => {
    let s;
    try {
      s = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    if (!s || typeof s !== "object") return;
    const status = {
      volume: Number(s.volume) || 0,
      rms: Math.max(0, Math.min(1, Number(s.rms) || 0)),
      routedPaths: Math.max(0, Math.floor(Number(s.routedPaths) || 0)),
      unreachablePlaying: Math.max(0, Math.floor(Number(s.unreachablePlaying) || 0)),
    };
    const changed =
      !last ||
      last.volume !== status.volume ||
      last.routedPaths !== status.routedPaths ||
      last.unreachablePlaying !== status.unreachablePlaying ||
      Math.abs(last.rms - status.rms) > 0.002;
    const wasActive = last && isActive(last);
    last = status;
    if (isActive(status) && timer === null) timer = setInterval(measure, ACTIVE_INTERVAL_MS);
    if (changed || Date.now() - lastSentAt > KEEPALIVE_MS) {
      if (isActive(status) || wasActive) send(status);
    }
  });

  function measure() {
    document.dispatchEvent(new CustomEvent(FROM_RELAY, { detail: JSON.stringify({ type: "measure" }) }));
  }

  api.runtime.onMessage.addListener((message) => {
    if (message && message.type === "setVolume" && Number.isFinite(message.volume)) {
      document.dispatchEvent(
        new CustomEvent(FROM_RELAY, { detail: JSON.stringify({ type: "setVolume", volume: message.volume }) }),
      );
    }
  });

  measure();
})();

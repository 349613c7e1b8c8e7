// Runs in the page's own world of every frame, before the page's scripts (document_start).
//
// Puts one gain stage in front of every place where this frame's sound leaves for the speakers,
// so that the tab's volume can be changed without a user gesture and its level measured after
// the gain:
//   - Web Audio: a connection to a context's destination is redirected to that context's stage
//     (gain -> destination, gain -> analyser);
//   - <audio>/<video>: a playing element is fed through a context of our own into a stage.
// Paths it cannot reach are reported, not hidden: a media element from another origin without
// CORS would turn silent inside Web Audio, so it is only scaled through its own volume (never
// above 1, no level); likewise an element whose context the browser keeps suspended.
//
// It talks to the extension's isolated content script through DOM events on `document`. The
// page can see and send those events too, but it can only affect its own tab, which it controls
// anyway.
(() => {
  "use strict";
  const HOOK_FLAG = "__quonMixerAudioHook";
  if (window[HOOK_FLAG]) return;
  Object.defineProperty(window, HOOK_FLAG, { value: true });

  const TO_RELAY = "quonmixer:hook-status";
  const FROM_RELAY = "quonmixer:relay-command";
  const BaseContext = window.BaseAudioContext || window.AudioContext;
  const RealtimeContext = window.AudioContext || window.webkitAudioContext;
  const OfflineContext = window.OfflineAudioContext;
  if (!BaseContext || !RealtimeContext || !window.AudioNode) return;

  const originalConnect = AudioNode.prototype.connect;
  const originalDisconnect = AudioNode.prototype.disconnect;

  let volume = 1.0; // the tab's gain as last commanded; may exceed 1 for routed paths
  const stages = new Map(); // context -> { gain, analyser, buffer }
  const routedElements = new WeakSet();
  const fallbackElements = new Map(); // element -> the volume the page had set on it
  const waitingElements = new Set(); // readable elements waiting for mediaContext to run
  let mediaContext = null;

  function isRealtime(context) {
    return context instanceof RealtimeContext && !(OfflineContext && context instanceof OfflineContext);
  }

  function stageFor(context) {
    let stage = stages.get(context);
    if (stage) return stage;
    const gain = context.createGain();
    const analyser = context.createAnalyser();
    analyser.fftSize = 2048;
    gain.gain.value = volume;
    originalConnect.call(gain, context.destination);
    originalConnect.call(gain, analyser);
    stage = { gain, analyser, buffer: new Float32Array(analyser.fftSize) };
    stages.set(context, stage);
    // Tell the relay that this frame now has a path to report on; it then measures periodically.
    setTimeout(report, 0);
    context.addEventListener("statechange", () => report());
    return stage;
  }

  // connect(destination) goes to the stage instead; everything else is untouched.
  AudioNode.prototype.connect = function connect(target, output, input) {
    if (target instanceof AudioDestinationNode && isRealtime(target.context)) {
      const stage = stageFor(target.context);
      if (output === undefined) originalConnect.call(this, stage.gain);
      else originalConnect.call(this, stage.gain, output);
      return target;
    }
    return originalConnect.apply(this, arguments);
  };

  AudioNode.prototype.disconnect = function disconnect(target, ...rest) {
    if (target instanceof AudioDestinationNode && stages.has(target.context)) {
      return originalDisconnect.call(this, stages.get(target.context).gain, ...rest);
    }
    return originalDisconnect.apply(this, arguments);
  };

  function sameOrigin(url) {
    try {
      const u = new URL(url, location.href);
      return u.origin === location.origin || u.protocol === "blob:" || u.protocol === "data:";
    } catch (_) {
      return false;
    }
  }

  // Whether Web Audio may read this element's samples; a tainted element would play silence.
  function isReadable(element) {
    if (element.srcObject) return true;
    const src = element.currentSrc || element.src;
    if (!src) return false;
    return sameOrigin(src) || element.crossOrigin !== null;
  }

  function applyFallbackVolume(element) {
    const base = fallbackElements.get(element);
    element.volume = Math.max(0, Math.min(1, base * Math.min(volume, 1)));
  }

  function useFallback(element) {
    if (routedElements.has(element) || fallbackElements.has(element)) return;
    fallbackElements.set(element, element.volume);
    applyFallbackVolume(element);
  }

  // Feeds a readable element into the extension's context, once that context runs: routing into a
  // suspended context would silence the element. An element that fell back meanwhile gets its
  // own volume back, as the stage takes over.
  function route(element) {
    if (routedElements.has(element) || mediaContext.state !== "running") return;
    waitingElements.delete(element);
    if (fallbackElements.has(element)) {
      element.volume = fallbackElements.get(element);
      fallbackElements.delete(element);
    }
    try {
      const source = mediaContext.createMediaElementSource(element);
      source.connect(mediaContext.destination); // redirected to the stage
    } catch (_) {
      // Already a source of the page's own context: its connections run through our stage.
    }
    routedElements.add(element);
    report();
  }

  function adopt(element) {
    if (!(element instanceof HTMLMediaElement)) return;
    if (routedElements.has(element) || fallbackElements.has(element) || waitingElements.has(element)) return;
    if (!isReadable(element)) {
      useFallback(element);
      report();
      return;
    }
    try {
      if (!mediaContext) {
        mediaContext = new RealtimeContext();
        mediaContext.addEventListener("statechange", () => {
          for (const waiting of [...waitingElements]) route(waiting);
        });
      }
    } catch (_) {
      useFallback(element);
      report();
      return;
    }
    if (mediaContext.state === "running") {
      route(element);
      return;
    }
    // A new context starts suspended, and the browser may take a while to open its audio output
    // (Firefox's first stream in a content process has taken longer than half a second on a busy
    // machine) or keep it suspended for good (autoplay policy). Meanwhile the element plays
    // through the fallback, so that it is reported and its volume follows; it moves onto the stage
    // as soon as the context starts (the statechange listener above).
    waitingElements.add(element);
    const fallBack = () => {
      if (routedElements.has(element)) return;
      useFallback(element);
      report();
    };
    mediaContext.resume().then(() => route(element), fallBack);
    setTimeout(fallBack, 500);
  }

  document.addEventListener("play", (event) => adopt(event.target), true);
  const originalPlay = HTMLMediaElement.prototype.play;
  HTMLMediaElement.prototype.play = function play() {
    const result = originalPlay.apply(this, arguments);
    // Detached elements (new Audio()) send their play event nowhere we listen.
    if (!this.isConnected) Promise.resolve(result).then(() => adopt(this), () => {});
    return result;
  };

  function setVolume(value) {
    volume = value;
    for (const [context, stage] of stages) stage.gain.gain.setTargetAtTime(value, context.currentTime, 0.01);
    for (const element of fallbackElements.keys()) applyFallbackVolume(element);
  }

  function measure() {
    let sum = 0;
    let count = 0;
    for (const [context, stage] of stages) {
      if (context.state !== "running") continue;
      stage.analyser.getFloatTimeDomainData(stage.buffer);
      for (let i = 0; i < stage.buffer.length; i++) sum += stage.buffer[i] * stage.buffer[i];
      count += stage.buffer.length;
    }
    return count ? Math.sqrt(sum / count) : 0;
  }

  function playingCount(elements) {
    let n = 0;
    for (const e of elements) if (!e.paused && !e.muted) n++;
    return n;
  }

  function report() {
    const runningContexts = [...stages.keys()].filter((c) => c.state === "running").length;
    const detail = {
      volume,
      rms: measure(),
      routedPaths: runningContexts,
      unreachablePlaying: playingCount(fallbackElements.keys()),
    };
    document.dispatchEvent(new CustomEvent(TO_RELAY, { detail: JSON.stringify(detail) }));
  }

  document.addEventListener(FROM_RELAY, (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    if (!message || typeof message !== "object") return;
    if (message.type === "setVolume" && Number.isFinite(message.volume)) {
      setVolume(Math.max(0, Math.min(2, message.volume)));
      report();
    } else if (message.type === "measure") {
      report();
    }
  });
})();

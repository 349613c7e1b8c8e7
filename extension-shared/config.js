// Settings of the bridge client. The application listens on this loopback port only; the
// manifest's single host permission names the same port.
globalThis.QuonBridgeConfig = Object.freeze({
  port: 49273,
  // Long poll: the server holds it until a command arrives, the popover opens or closes, or this
  // time passes (the server caps it at 20 s).
  longPollMs: 20000,
  // Full reports: often while the application's popover is open (live levels), otherwise only
  // as a heartbeat that keeps this client alive on the server (it forgets clients after 45 s).
  syncOpenMs: 1000,
  syncClosedMs: 15000,
  // Reconnection while the application is not running: doubles from min to max.
  retryMinMs: 1000,
  retryMaxMs: 30000,
  // A status from a frame older than this no longer counts.
  frameStaleMs: 3000,
});

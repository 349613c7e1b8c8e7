// Service worker of the Chromium-family extension: the shared bridge client does the work.
importScripts("shared/config.js", "shared/bridge-client.js");

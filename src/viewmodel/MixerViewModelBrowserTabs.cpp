// The view-model side of the browser-tab bridge. The launch sequence and the refresh timer call
// into it; the server, its state callback and the tab commands arrive with the browser integration.
#include "viewmodel/MixerViewModel.h"

namespace quon {

void MixerViewModel::startBrowserTabBridge() {
    // No bridge server yet: the mixer runs without per-tab control, `tabBridgeServer()` stays
    // absent and `isTabBridgeRunning()` false.
}

} // namespace quon

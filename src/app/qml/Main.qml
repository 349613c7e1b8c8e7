import QtQuick
import QuonMixer

// The popover's root: 356 × 496, laid out by MixerPopover.
Item {
    id: root
    width: 356
    height: 496

    MixerPopover {
        anchors.fill: parent
    }
}

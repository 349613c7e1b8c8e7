import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A menu as wide as its widest visible entry (a long scene name, a long Turkish entry), never
// narrower than the style's width and never wider than the popover; an entry longer still elides.
Menu {
    id: menu
    // The popover's width less the margins a menu keeps from its edges.
    property real widest: 344
    margins: 6
    width: {
        let w = implicitWidth
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry && entry.visible)
                w = Math.max(w, entry.implicitWidth)
        }
        return Math.min(w, widest)
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A one-line text that elides where its row leaves too little room, and then shows its whole text
// in a tooltip under the pointer: nothing the mixer says is ever out of reach.
Text {
    id: label
    // The tooltip's text: the whole text while the drawn one is cut short, else nothing.
    readonly property string wholeTextTip: truncated ? text : ""
    // False where a control around the text shows wholeTextTip in its own tooltip (one tooltip
    // under the pointer at a time).
    property bool ownTooltip: true
    elide: Text.ElideRight
    HoverHandler {
        id: hover
        enabled: label.truncated && label.ownTooltip
    }
    ToolTip.visible: hover.hovered && label.wholeTextTip.length > 0
    ToolTip.text: label.wholeTextTip
    ToolTip.delay: 500
}

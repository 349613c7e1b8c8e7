import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A rounded-square button holding a short text or a symbol (solo, balance, EQ, route).
AbstractButton {
    id: button
    property string label
    property string symbol
    property bool highlighted: false
    property color highlightText: Theme.accent
    property color highlightFill: Theme.alpha(Theme.accent, 0.16)
    property string tip
    // False while what the button opened (its menu) is on screen: the tooltip would cover it.
    property bool showTip: true
    property int fontSize: 9
    implicitWidth: 19
    implicitHeight: 18
    hoverEnabled: true
    ToolTip.visible: hovered && tip.length > 0 && showTip
    ToolTip.text: tip
    ToolTip.delay: 500
    background: Rectangle {
        radius: 4.5
        color: button.highlighted ? button.highlightFill : Theme.alpha(Theme.surface2, 0.75)
    }
    contentItem: Item {
        Text {
            visible: button.symbol.length === 0
            anchors.centerIn: parent
            text: button.label
            font.pixelSize: button.fontSize
            font.bold: true
            color: button.highlighted ? button.highlightText : Theme.textMuted
        }
        SymbolIcon {
            visible: button.symbol.length > 0
            anchors.centerIn: parent
            symbol: button.symbol
            size: 10
            color: button.highlighted ? button.highlightText : Theme.textMuted
        }
    }
}

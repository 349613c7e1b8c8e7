import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A round icon button: the symbol centred in a filled circle, with a tooltip.
AbstractButton {
    id: button
    property string symbol
    property color symbolColor: Theme.textSecondary
    property color fillColor: Theme.alpha(Theme.surface2, 0.85)
    property real symbolSize: 11
    property string tip
    // False while what the button opened (its menu) is on screen: the tooltip would cover it.
    property bool showTip: true
    property int diameter: 24
    implicitWidth: diameter
    implicitHeight: diameter
    hoverEnabled: true
    ToolTip.visible: hovered && tip.length > 0 && showTip
    ToolTip.text: tip
    ToolTip.delay: 500
    background: Rectangle {
        radius: width / 2
        color: button.fillColor
        opacity: button.pressed ? 0.7 : 1
    }
    contentItem: Item {
        SymbolIcon {
            anchors.centerIn: parent
            symbol: button.symbol
            color: button.symbolColor
            size: button.symbolSize
        }
    }
}

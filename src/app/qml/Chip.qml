import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A capsule with a symbol, a text and a close button.
Rectangle {
    id: chip
    property string symbol
    property string label
    property color tint: Theme.accent
    property color fill: Theme.alpha(tint, 0.14)
    property string tip
    signal closed()
    implicitWidth: row.implicitWidth + 13
    implicitHeight: row.implicitHeight + 4
    radius: height / 2
    color: fill
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        SymbolIcon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: chip.symbol
            color: chip.tint
            size: 9
        }
        FittedText {
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, 180)
            text: chip.label
            color: chip.tint
            font.pixelSize: 10
            font.weight: Font.Medium
        }
        IconButton {
            anchors.verticalCenter: parent.verticalCenter
            diameter: 12
            fillColor: "transparent"
            symbol: "xmark"
            symbolSize: 7.5
            symbolColor: Theme.textSecondary
            tip: chip.tip
            onClicked: chip.closed()
        }
    }
}

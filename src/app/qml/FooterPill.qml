import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A footer capsule: a symbol (or a status dot) and a word.
AbstractButton {
    id: pill
    property string symbol
    property string label
    property color textColor: Theme.textSecondary
    property color fill: Theme.surface2
    property color dotColor: "transparent"
    property string tip
    hoverEnabled: true
    implicitWidth: row.implicitWidth + 15
    implicitHeight: row.implicitHeight + 8
    opacity: enabled ? 1 : 0.55
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
    background: Rectangle {
        radius: height / 2
        color: pill.fill
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            Rectangle {
                visible: pill.symbol.length === 0
                anchors.verticalCenter: parent.verticalCenter
                width: 5
                height: 5
                radius: 2.5
                color: pill.dotColor
            }
            SymbolIcon {
                visible: pill.symbol.length > 0
                anchors.verticalCenter: parent.verticalCenter
                symbol: pill.symbol
                color: pill.textColor
                size: 10
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: pill.label
                color: pill.textColor
                font.pixelSize: 10
                font.weight: Font.DemiBold
            }
        }
    }
}

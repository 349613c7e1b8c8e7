import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A preset capsule; the save pill uses the accent style.
AbstractButton {
    id: pill
    property string label
    property string symbol
    property bool active: false
    property bool accentStyle: false
    property string tip
    hoverEnabled: true
    implicitWidth: row.implicitWidth + 17
    implicitHeight: row.implicitHeight + 7
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
    background: Rectangle {
        radius: height / 2
        color: pill.accentStyle ? Theme.alpha(Theme.accent, 0.14) : (pill.active ? Theme.surface3 : Theme.surface1)
        border.color: pill.accentStyle ? Theme.alpha(Theme.accent, 0.45)
                                       : (pill.active ? Theme.alpha(Theme.accent, 0.85) : Theme.borderSubtle)
        border.width: 0.75
    }
    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 3
            SymbolIcon {
                visible: pill.symbol.length > 0
                anchors.verticalCenter: parent.verticalCenter
                symbol: pill.symbol
                size: 9
                color: Theme.accent
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: pill.label
                font.pixelSize: 11
                font.weight: pill.active ? Font.DemiBold : Font.Normal
                color: pill.accentStyle ? Theme.accent : (pill.active ? Theme.textPrimary : Theme.textSecondary)
            }
        }
    }
}

import QtQuick
import QtQuick.Layouts
import QuonMixer

// A row of the shortcut legend: what the keys do and the keys.
RowLayout {
    id: row
    property string label
    property string badge
    property bool dimmed: false
    Layout.fillWidth: true
    Layout.leftMargin: 11
    Layout.rightMargin: 11
    Layout.topMargin: 7
    Layout.bottomMargin: 7
    spacing: 6
    FittedText {
        Layout.fillWidth: true
        text: row.label
        color: row.dimmed ? Theme.textMuted : Theme.textSecondary
        font.pixelSize: 12
        font.weight: Font.Medium
    }
    Rectangle {
        implicitWidth: badgeText.implicitWidth + 14
        implicitHeight: badgeText.implicitHeight + 5
        radius: 5
        color: Theme.surface2
        border.color: Theme.borderSubtle
        border.width: 0.7
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: row.badge
            color: row.dimmed ? Theme.textMuted : Theme.textPrimary
            font.pixelSize: 10
            font.weight: Font.DemiBold
            font.family: "monospace"
        }
    }
}

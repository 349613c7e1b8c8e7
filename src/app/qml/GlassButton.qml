import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// The design's glass button (not active).
AbstractButton {
    id: button
    property string label
    property bool active: false
    implicitWidth: labelText.implicitWidth + 22
    implicitHeight: labelText.implicitHeight + 8
    opacity: (pressed ? 0.78 : 1) * (enabled ? 1 : 0.5)
    background: Rectangle {
        radius: 8
        color: button.active ? Theme.surface3 : Theme.surface2
        border.color: button.active ? Theme.borderStrong : Theme.borderSubtle
    }
    contentItem: Text {
        id: labelText
        text: button.label
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: Theme.textPrimary
        font.pixelSize: 12
        font.weight: Font.Medium
    }
}

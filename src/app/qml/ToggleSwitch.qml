import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A small switch in the design's colours. It shows `on` as given (read back from the view
// model) and reports the user's wish through `toggled(wanted)`; it never keeps its own state.
AbstractButton {
    id: control
    property bool on: false
    property color tint: Theme.success
    property string tip
    signal toggledTo(bool wanted)
    implicitWidth: 30
    implicitHeight: 17
    hoverEnabled: true
    Accessible.name: tip
    ToolTip.visible: hovered && tip.length > 0
    ToolTip.text: tip
    ToolTip.delay: 500
    onClicked: toggledTo(!on)
    background: Rectangle {
        radius: height / 2
        color: control.on ? control.tint : Theme.surface3
        opacity: control.enabled ? 1 : 0.45
        border.color: Theme.borderSubtle
        border.width: 0.5
        Rectangle {
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: control.on ? parent.width - width - 2 : 2
            color: "white"
            Behavior on x { NumberAnimation { duration: 120 } }
        }
    }
    contentItem: Item {}
}

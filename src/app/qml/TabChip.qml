import QtQuick
import QuonMixer

// A small capsule with a bold word ("EQ", "BOOST") in its colour.
Rectangle {
    id: chip
    property string label
    property color tint: Theme.accent
    property int fontSize: 9
    implicitWidth: text.implicitWidth + 8
    implicitHeight: text.implicitHeight + 2
    radius: height / 2
    color: Theme.alpha(tint, 0.22)
    Text {
        id: text
        anchors.centerIn: parent
        text: chip.label
        color: chip.tint
        font.pixelSize: chip.fontSize
        font.bold: true
    }
}

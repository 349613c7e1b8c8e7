import QtQuick
import QuonMixer

// The application's icon (theme icon or file, generic symbol otherwise) with its activity dot.
Item {
    id: badge
    property string iconName
    property bool isMuted: false
    property bool isRunningOutput: false
    property real inputLevel: 0
    property real size: 20
    implicitWidth: size
    implicitHeight: size
    Image {
        anchors.fill: parent
        sourceSize: Qt.size(badge.size * 2, badge.size * 2)
        smooth: true
        source: "image://appicon/" + (badge.iconName.length > 0 ? badge.iconName : "none")
    }
    Rectangle {
        width: 6.5
        height: 6.5
        radius: width / 2
        x: parent.width - width + 2
        y: parent.height - height + 2
        color: badge.isMuted ? Theme.danger
                             : (badge.isRunningOutput || badge.inputLevel > 0.0005 ? Theme.success : Theme.textMuted)
        border.color: Qt.rgba(0, 0, 0, 0.65)
        border.width: 1
    }
}

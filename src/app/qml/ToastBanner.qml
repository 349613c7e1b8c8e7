import QtQuick
import QuonMixer

// The notice capsule at the bottom of the popover. It never takes clicks. A long notice (a folder's
// path, an instruction) wraps onto more lines instead of being cut.
Item {
    id: toast
    property string message
    property bool isError: false
    implicitHeight: capsule.height
    Rectangle {
        id: capsule
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, row.implicitWidth + 32)
        height: row.implicitHeight + 20
        // A capsule while the notice fits on one line, a rounded card once it wraps.
        radius: Math.min(height / 2, 16)
        color: Qt.rgba(0, 0, 0, 0.84)
        border.color: Theme.borderSubtle
        border.width: 1
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            SymbolIcon {
                anchors.verticalCenter: parent.verticalCenter
                symbol: toast.isError ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
                color: toast.isError ? Theme.warning : Theme.success
                size: 13
            }
            FittedText {
                objectName: "toastText"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, toast.width - 60)
                text: toast.message
                color: "white"
                font.pixelSize: 12
                font.weight: Font.Medium
                wrapMode: Text.Wrap
                maximumLineCount: 4
            }
        }
    }
}

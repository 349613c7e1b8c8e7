import QtQuick
import QtQuick.Layouts
import QuonMixer

Rectangle {
    Layout.fillWidth: true
    Layout.leftMargin: 11
    implicitHeight: 1
    color: Theme.borderSubtle
}

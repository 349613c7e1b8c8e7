import QtQuick
import QtQuick.Layouts
import QuonMixer

FittedText {
    Layout.fillWidth: true
    Layout.leftMargin: 2
    color: Theme.textSecondary
    font.pixelSize: 11
    font.weight: Font.DemiBold
}

import QtQuick
import QtQuick.Layouts
import QuonMixer

Text {
    Layout.fillWidth: true
    Layout.leftMargin: 2
    color: Theme.textSecondary
    font.pixelSize: 11
    font.weight: Font.DemiBold
    elide: Text.ElideRight
}

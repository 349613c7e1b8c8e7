import QtQuick
import QtQuick.Layouts
import QuonMixer

// The tabs of a browser that has no application channel: a header with the browser's name and
// the tab count, and its tabs below.
ColumnLayout {
    id: group
    required property string groupId
    required property string browserName
    required property int tabCount
    objectName: "browserGroup_" + groupId
    spacing: 6
    RowLayout {
        Layout.fillWidth: true
        spacing: 5
        SymbolIcon {
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            symbol: "globe"
            size: 12
            color: Theme.accent
        }
        FittedText {
            Layout.fillWidth: true
            text: group.browserName
            color: Theme.textPrimary
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        Rectangle {
            implicitWidth: countText.implicitWidth + 12
            implicitHeight: countText.implicitHeight + 4
            radius: height / 2
            color: Theme.alpha(Theme.accent, 0.16)
            Text {
                id: countText
                anchors.centerIn: parent
                text: Texts.tabCount(group.tabCount)
                color: Theme.accent
                font.pixelSize: 9
                font.weight: Font.DemiBold
            }
        }
    }
    NestedTabsList {
        Layout.fillWidth: true
        Layout.leftMargin: 8
        tabs: Mixer.tabsFor(group.groupId)
    }
}

import QtQuick
import QtQuick.Layouts
import QuonMixer

// A settings row: title and optional subtitle on the leading side, a control on the trailing side.
RowLayout {
    id: row
    property string title
    property string subtitle
    default property alias control: holder.data
    spacing: 8
    Layout.fillWidth: true
    Layout.leftMargin: 11
    Layout.rightMargin: 11
    Layout.topMargin: 8
    Layout.bottomMargin: 8
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 1.5
        Text {
            Layout.fillWidth: true
            text: row.title
            color: Theme.textPrimary
            font.pixelSize: 12
            font.weight: Font.Medium
            elide: Text.ElideRight
        }
        Text {
            visible: row.subtitle.length > 0
            Layout.fillWidth: true
            text: row.subtitle
            color: Theme.textMuted
            font.pixelSize: 10
            elide: Text.ElideRight
        }
    }
    Item {
        id: holder
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
}

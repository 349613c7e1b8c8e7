import QtQuick
import QtQuick.Layouts
import QuonMixer

// A settings row: title and optional subtitle on the leading side, a control on the trailing side.
// The control keeps its width; the texts take the rest.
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
        FittedText {
            Layout.fillWidth: true
            text: row.title
            color: Theme.textPrimary
            font.pixelSize: 12
            font.weight: Font.Medium
        }
        // Subtitles carry instructions (where to load an extension): they take the lines they need.
        FittedText {
            visible: row.subtitle.length > 0
            Layout.fillWidth: true
            text: row.subtitle
            color: Theme.textMuted
            font.pixelSize: 10
            wrapMode: Text.Wrap
            maximumLineCount: 3
        }
    }
    Item {
        id: holder
        implicitWidth: childrenRect.width
        implicitHeight: childrenRect.height
    }
}

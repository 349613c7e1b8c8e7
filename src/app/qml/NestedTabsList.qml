import QtQuick
import QtQuick.Layouts
import QuonMixer

// The tabs of one browser: a thin guide line beside one row per tab, in the model's order.
RowLayout {
    id: list
    property var tabs
    spacing: 0
    Rectangle {
        Layout.fillHeight: true
        Layout.margins: 3
        implicitWidth: 2
        radius: 1
        color: Theme.alpha(Theme.accent, 0.35)
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 4
        Repeater {
            model: list.tabs
            delegate: BrowserTabRow {
                Layout.fillWidth: true
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A compact pop-up picker over a device list model (keyed by uid). It shows the entry whose uid
// is `currentUID` (no selection when none matches, or `leadingEntry` for an empty uid when given)
// and reports a pick with picked(uid); an empty uid stands for the leading entry.
ComboBox {
    id: picker
    property string currentUID
    property string leadingEntry
    signal picked(string uid)
    readonly property int offset: leadingEntry.length > 0 ? 1 : 0
    implicitHeight: 24
    font.pixelSize: 11
    model: []
    property var source
    function entries() {
        const list = []
        if (leadingEntry.length > 0)
            list.push(leadingEntry)
        for (let i = 0; i < source.count; ++i)
            list.push(source.valueOf(source.keyAt(i), "name"))
        return list
    }
    Component.onCompleted: model = Qt.binding(() => {
        source.count
        return entries()
    })
    // Depends on the entries, not only on the choice: the devices usually arrive after the view is
    // built, and a new list moves a ComboBox to its first entry, whatever was chosen. The ComboBox
    // announces its new model after that move, so the choice is read again after it.
    currentIndex: {
        model
        if (leadingEntry.length > 0 && currentUID.length === 0)
            return 0
        const row = source ? source.indexOfKey(currentUID) : -1
        return row < 0 ? -1 : row + offset
    }
    displayText: currentIndex >= 0 ? currentText : "—"
    delegate: ItemDelegate {
        required property int index
        required property string modelData
        width: ListView.view.width
        text: Texts.menuText(modelData)
        font.pixelSize: picker.font.pixelSize
        font.weight: picker.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: picker.highlightedIndex === index
        hoverEnabled: picker.hoverEnabled
    }
    onActivated: index => picked(index < offset ? "" : source.keyAt(index - offset))
    background: Rectangle {
        radius: 6
        color: Theme.surface2
        border.color: Theme.borderSubtle
    }
    contentItem: Text {
        leftPadding: 8
        rightPadding: 20
        text: picker.displayText
        color: Theme.textPrimary
        font.pixelSize: 11
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
}

import QtQuick
import QuonMixer

// A compact pop-up picker over a device list model (keyed by uid). It shows the entry whose uid
// is `currentUID` (no selection when none matches, or `leadingEntry` for an empty uid when given)
// and reports a pick with picked(uid); an empty uid stands for the leading entry.
FittingComboBox {
    id: picker
    property string currentUID
    property string leadingEntry
    signal picked(string uid)
    readonly property int offset: leadingEntry.length > 0 ? 1 : 0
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
    onActivated: index => picked(index < offset ? "" : source.keyAt(index - offset))
}

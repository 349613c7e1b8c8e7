import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A compact pop-up picker in the design's look. Its list is as wide as its longest entry (up to
// the popover's width); the field and the entries elide what still does not fit and then show the
// whole text in a tooltip.
ComboBox {
    id: picker
    implicitHeight: 24
    font.pixelSize: 11

    FontMetrics {
        id: metrics
        font.pixelSize: picker.font.pixelSize
        font.weight: Font.DemiBold
    }
    // The width of the longest entry as the list draws it (the chosen one in bold).
    function widestEntry() {
        let w = 0
        for (let i = 0; i < count; ++i)
            w = Math.max(w, metrics.advanceWidth(textAt(i)))
        return w
    }
    popup.margins: 6
    popup.width: {
        model
        count
        return Math.min(Math.max(width, widestEntry() + 2 * 12 + 4), 344)
    }
    delegate: ItemDelegate {
        id: entry
        required property int index
        width: ListView.view.width
        text: picker.textAt(index)
        font.pixelSize: picker.font.pixelSize
        font.weight: picker.currentIndex === index ? Font.DemiBold : Font.Normal
        highlighted: picker.highlightedIndex === index
        hoverEnabled: picker.hoverEnabled
        contentItem: FittedText {
            // A plain text: a name's '&' is a character, not the mark of a mnemonic.
            text: entry.text
            font: entry.font
            color: entry.highlighted ? entry.palette.highlightedText : entry.palette.text
            verticalAlignment: Text.AlignVCenter
        }
    }
    background: Rectangle {
        radius: 6
        color: Theme.surface2
        border.color: Theme.borderSubtle
    }
    contentItem: FittedText {
        leftPadding: 8
        rightPadding: 20
        text: picker.displayText
        color: Theme.textPrimary
        font.pixelSize: 11
        verticalAlignment: Text.AlignVCenter
    }
}

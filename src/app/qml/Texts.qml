pragma Singleton
import QtQuick
import QuonMixer

// t(en, tr): the text for the current interface language. Reading TextLookup.language here makes
// every binding that calls t() depend on the language, so texts change when it does.
QtObject {
    readonly property string language: TextLookup.language
    readonly property bool rightToLeft: TextLookup.rightToLeft

    function t(en, tr) {
        return TextLookup.language.length >= 0 ? TextLookup.text(en, tr) : en
    }

    // A name as a menu entry shows it: menus read '&' as the mark of a keyboard mnemonic, so a
    // name's own '&' ("Podcast & Calls") is doubled.
    function menuText(name) {
        return name.replace(/&/g, "&&")
    }

    // "1 tab" / "3 tabs" / "3 sekme".
    function tabCount(count) {
        return count + t(count === 1 ? " tab" : " tabs", " sekme")
    }
}

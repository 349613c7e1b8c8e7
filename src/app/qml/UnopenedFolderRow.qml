import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuonMixer

// Where the desktop could not open an extension folder: its path, selectable, and a button that
// copies it, so the user can open it by hand.
RowLayout {
    objectName: "unopenedFolderRow"
    visible: Mixer.unopenedFolder.length > 0
    Layout.fillWidth: true
    Layout.leftMargin: 11
    Layout.rightMargin: 11
    Layout.bottomMargin: 8
    spacing: 8
    TextEdit {
        objectName: "unopenedFolderPath"
        Layout.fillWidth: true
        text: Mixer.unopenedFolder
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        color: Theme.warning
        selectionColor: Theme.accent
        font.pixelSize: 10
        font.family: "monospace"
    }
    GlassButton {
        objectName: "copyFolderPathButton"
        label: Texts.t("Copy", "Kopyala")
        onClicked: {
            Mixer.copyToClipboard(Mixer.unopenedFolder)
            Mixer.showToast(Texts.t("Path copied", "Yol kopyalandı"), false)
        }
    }
}

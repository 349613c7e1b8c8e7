import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuonMixer

// One scene's global shortcut: the scene's name and a recorder. A click on the recorder (or "Set
// Shortcut…" in the scene menu) starts listening: the next key combination becomes the scene's
// shortcut, Escape cancels and Backspace removes it. A combination that is refused (held by the
// mixer or another scene, or a plain key) leaves it listening while the notice says why.
ColumnLayout {
    id: row
    required property string sceneId
    required property string name
    required property string shortcutText
    required property int index
    property bool recording: false
    objectName: "sceneShortcutRow_" + name
    Layout.fillWidth: true
    spacing: 0

    function startRecording() {
        recording = true
        recorder.forceActiveFocus()
    }
    function stopRecording() {
        recording = false
        recorder.focus = false
    }

    Divider { visible: row.index > 0 }
    // Anchored rather than laid out: the recorder grows for its prompt while listening, and the
    // name gives way at once.
    Item {
        Layout.fillWidth: true
        Layout.leftMargin: 11
        Layout.rightMargin: 11
        Layout.topMargin: 7
        Layout.bottomMargin: row.recording ? 2 : 7
        implicitHeight: Math.max(nameText.implicitHeight, recorder.implicitHeight)
        FittedText {
            id: nameText
            anchors.left: parent.left
            anchors.right: recorder.left
            anchors.rightMargin: 6
            anchors.verticalCenter: parent.verticalCenter
            text: row.name
            color: Theme.textSecondary
            font.pixelSize: 12
            font.weight: Font.Medium
        }
        AbstractButton {
            id: recorder
            objectName: "shortcutRecorder_" + row.name
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: Math.max(badge.implicitWidth + 14, 70)
            implicitHeight: badge.implicitHeight + 5
            onClicked: row.recording ? row.stopRecording() : row.startRecording()
            // Clicking elsewhere ends the listening.
            onActiveFocusChanged: if (!activeFocus) row.recording = false
            Keys.onPressed: event => {
                if (!row.recording)
                    return
                event.accepted = true
                const modifierKeys = [Qt.Key_Control, Qt.Key_Shift, Qt.Key_Alt, Qt.Key_AltGr, Qt.Key_Meta,
                                      Qt.Key_Super_L, Qt.Key_Super_R, Qt.Key_Hyper_L, Qt.Key_Hyper_R]
                if (modifierKeys.indexOf(event.key) >= 0)
                    return // the combination is not complete yet
                const held = Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier | Qt.ShiftModifier
                const bare = (event.modifiers & held) === 0
                if (bare && event.key === Qt.Key_Escape) {
                    row.stopRecording()
                } else if (bare && event.key === Qt.Key_Backspace) {
                    Mixer.removeSceneShortcut(row.sceneId)
                    row.stopRecording()
                } else if (Mixer.setSceneShortcut(row.sceneId, event.key, event.modifiers)) {
                    row.stopRecording()
                }
            }
            background: Rectangle {
                radius: 5
                color: row.recording ? Theme.alpha(Theme.accent, 0.18) : Theme.surface2
                border.color: row.recording ? Theme.accent : Theme.borderSubtle
                border.width: 0.7
            }
            contentItem: Text {
                id: badge
                objectName: "shortcutText_" + row.name
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: row.recording ? Texts.t("Press keys…", "Tuşlara basın…")
                                    : (row.shortcutText.length > 0 ? row.shortcutText : Texts.t("Not set", "Atanmadı"))
                color: row.recording ? Theme.accent : (row.shortcutText.length > 0 ? Theme.textPrimary : Theme.textMuted)
                font.pixelSize: 10
                font.weight: Font.DemiBold
                // Keys in the monospaced face, like the legend's; words in the interface's face (the
                // monospaced face draws no "…" of its own, and a borrowed one overhangs).
                font.family: row.recording || row.shortcutText.length === 0 ? Qt.application.font.family : "monospace"
            }
        }
    }
    FittedText {
        objectName: "shortcutHint_" + row.name
        visible: row.recording
        Layout.fillWidth: true
        Layout.leftMargin: 11
        Layout.rightMargin: 11
        Layout.bottomMargin: 7
        horizontalAlignment: Text.AlignRight
        text: Texts.t("Esc: cancel · Backspace: remove", "Esc: iptal · Geri Sil: kaldır")
        color: Theme.textMuted
        font.pixelSize: 10
    }
}

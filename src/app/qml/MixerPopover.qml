import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuonMixer

// The popover: ground background, header, optional scene-save bar, tab pills, the selected tab
// and the notice banner on top.
Item {
    id: popover
    objectName: "popover"
    LayoutMirroring.enabled: Texts.rightToLeft
    LayoutMirroring.childrenInherit: true

    // The scene-save bar's state lives only while the popover is open.
    property bool sceneSaving: false
    function resetTransientState() {
        sceneSaving = false
        sceneField.text = ""
    }

    function commitSceneSave() {
        const name = Mixer.trimmed(sceneField.text)
        if (name.length === 0)
            return
        Mixer.saveScene(name)
        sceneSaving = false
        sceneField.text = ""
    }

    // The settings tab with the scene's shortcut recorder listening.
    function recordSceneShortcut(sceneId) {
        Mixer.selectedTab = 2
        settingsTab.recordShortcut(sceneId)
    }

    readonly property bool allMuted: !Mixer.hasAnyUnmutedAudio && Mixer.hasAnyMutedAudio

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Vertical
            GradientStop { position: 0.0; color: Theme.groundTopLeft }
            GradientStop { position: 0.5; color: Theme.groundMiddle }
            GradientStop { position: 1.0; color: Theme.groundBottomRight }
        }
    }
    Rectangle {
        // The soft light from the top-left corner.
        anchors.fill: parent
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: Qt.rgba(1, 1, 1, 0.07) }
            GradientStop { position: 0.6; color: Qt.rgba(1, 1, 1, 0) }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // --- Header ---
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 11
            Layout.bottomMargin: 8
            spacing: 5
            Rectangle {
                width: 15
                height: 15
                radius: 4
                color: Theme.accent
                SymbolIcon {
                    anchors.centerIn: parent
                    symbol: "slider.horizontal.3"
                    color: "white"
                    size: 10
                }
            }
            Text {
                text: "QuonMixer"
                color: Theme.textPrimary
                font.pixelSize: 13
                font.weight: Font.DemiBold
            }
            Rectangle {
                // Drawn whole while the header has room; gives way (elides, with its whole text in
                // a tooltip) only when the buttons need the space.
                objectName: "simulatedMarker"
                visible: Mixer.simulatedAudio
                Layout.fillWidth: true
                Layout.minimumWidth: 28
                Layout.preferredWidth: simText.implicitWidth + 10
                Layout.maximumWidth: simText.implicitWidth + 10
                radius: 4
                color: Theme.alpha(Theme.warning, 0.18)
                border.color: Theme.alpha(Theme.warning, 0.5)
                border.width: 0.75
                implicitHeight: simText.implicitHeight + 4
                FittedText {
                    id: simText
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, parent.width - 8)
                    text: Texts.t("simulated audio", "simüle ses")
                    color: Theme.warning
                    font.pixelSize: 9
                    font.weight: Font.DemiBold
                }
            }
            Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }
            IconButton {
                id: sceneButton
                objectName: "sceneMenuButton"
                symbol: "square.stack.3d.up"
                symbolSize: 10.5
                symbolColor: Mixer.hasAnyScene ? Theme.accent : Theme.textSecondary
                fillColor: Mixer.hasAnyScene ? Theme.alpha(Theme.accent, 0.16) : Theme.alpha(Theme.surface2, 0.85)
                tip: Texts.t("Audio Scenes (Save / Recall Workspace)", "Ses Sahneleri (Kurulum Kaydet / Yükle)")
                showTip: !sceneMenu.visible && !deleteMenu.visible
                onClicked: sceneMenu.popup(sceneButton, 0, sceneButton.height + 4)
            }
            IconButton {
                objectName: "panicButton"
                symbol: popover.allMuted ? "speaker.slash.fill" : "speaker.wave.2"
                symbolSize: 10.5
                symbolColor: popover.allMuted ? Theme.danger : Theme.textSecondary
                fillColor: popover.allMuted ? Theme.alpha(Theme.danger, 0.2) : Theme.alpha(Theme.surface2, 0.85)
                tip: popover.allMuted
                     ? Texts.t("Unmute All Audio (Middle-click · Ctrl+Alt+Super+0)", "Tüm Sesleri Geri Aç (Orta Tık · Ctrl+Alt+Super+0)")
                     : Texts.t("Panic Mute All Active Audio (Middle-click · Ctrl+Alt+Super+0)", "Tüm Aktif Sesleri Acil Sustur (Orta Tık · Ctrl+Alt+Super+0)")
                onClicked: Mixer.togglePanicMuteAll()
            }
            IconButton {
                objectName: "resetAllButton"
                visible: Mixer.activeTapCount >= 1
                symbol: "arrow.uturn.backward"
                tip: Texts.t("Reset All", "Tümünü Sıfırla")
                onClicked: Mixer.resetAllAudioBypass()
            }
            IconButton {
                objectName: "rescanButton"
                symbol: "arrow.clockwise"
                tip: Texts.t("Scan Apps", "Uygulamaları Tara")
                onClicked: Mixer.scanApps()
            }
            IconButton {
                objectName: "quitButton"
                symbol: "power"
                tip: Texts.t("Quit QuonMixer", "QuonMixer'dan Çık")
                onClicked: Mixer.quit()
            }
        }

        // --- Scene-save bar ---
        RowLayout {
            visible: popover.sceneSaving
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 8
            spacing: 6
            TextField {
                id: sceneField
                objectName: "sceneNameField"
                Layout.fillWidth: true
                placeholderText: Texts.t("Scene name (e.g. Meeting, Music)", "Sahne adı (ör. Toplantı, Müzik)")
                placeholderTextColor: Theme.textMuted
                color: Theme.textPrimary
                font.pixelSize: 12
                background: Rectangle {
                    radius: 6
                    color: Theme.surface2
                    border.color: Theme.borderSubtle
                }
                onAccepted: popover.commitSceneSave()
            }
            IconButton {
                objectName: "sceneSaveConfirm"
                diameter: 22
                symbol: "checkmark"
                symbolColor: Theme.success
                enabled: Mixer.trimmed(sceneField.text).length > 0
                opacity: enabled ? 1 : 0.4
                onClicked: popover.commitSceneSave()
            }
            IconButton {
                diameter: 22
                symbol: "xmark"
                symbolColor: Theme.textMuted
                onClicked: popover.resetTransientState()
            }
        }

        // --- Tab pills ---
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 9
            implicitHeight: 30
            radius: height / 2
            color: Theme.surface1
            border.color: Theme.borderSubtle
            border.width: 0.75
            RowLayout {
                anchors.fill: parent
                anchors.margins: 3
                spacing: 2
                Repeater {
                    model: [
                        { symbol: "slider.horizontal.3", en: "Mixer", tr: "Mikser" },
                        { symbol: "waveform", en: "EQ", tr: "EQ" },
                        { symbol: "gearshape", en: "Settings", tr: "Ayarlar" }
                    ]
                    delegate: AbstractButton {
                        id: pill
                        required property var modelData
                        required property int index
                        objectName: "tabPill" + index
                        readonly property bool selected: Mixer.selectedTab === index
                        readonly property bool badge: index === 1 && (Mixer.isMasterEQActive || Mixer.monoOutputEnabled)
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        onClicked: Mixer.selectedTab = index
                        background: Rectangle {
                            radius: height / 2
                            color: pill.selected ? Theme.surface3 : "transparent"
                        }
                        contentItem: Item {
                            Row {
                                anchors.centerIn: parent
                                spacing: 5
                                SymbolIcon {
                                    anchors.verticalCenter: parent.verticalCenter
                                    symbol: pill.modelData.symbol
                                    size: 11
                                    color: pill.selected ? Theme.textPrimary : Theme.textSecondary
                                }
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: Texts.t(pill.modelData.en, pill.modelData.tr)
                                    font.pixelSize: 12
                                    font.weight: pill.selected ? Font.DemiBold : Font.Medium
                                    color: pill.selected ? Theme.textPrimary : Theme.textSecondary
                                }
                                Rectangle {
                                    visible: pill.badge
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 5
                                    height: 5
                                    radius: 2.5
                                    color: Theme.success
                                }
                            }
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Theme.alpha(Theme.borderSubtle, 0.65)
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: Mixer.selectedTab
            MixerTab {}
            EqualizerTab {}
            SettingsTab { id: settingsTab }
        }
    }

    // --- Notices: never in the way of a click ---
    ToastBanner {
        id: toast
        objectName: "toast"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.bottom: parent.bottom
        anchors.bottomMargin: Mixer.toastMessage.length > 0 ? 10 : -height - 10
        opacity: Mixer.toastMessage.length > 0 ? 1 : 0
        message: Mixer.toastMessage
        isError: Mixer.toastIsError
        enabled: false
        Behavior on opacity { NumberAnimation { duration: 180 } }
        Behavior on anchors.bottomMargin { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
    }

    FittingMenu {
        id: sceneMenu
        objectName: "sceneMenu"
        MenuItem {
            objectName: "saveSceneItem"
            text: Texts.t("Save Current Setup as Scene…", "Mevcut Kurulumu Sahne Olarak Kaydet…")
            onTriggered: {
                sceneField.text = ""
                popover.sceneSaving = true
                sceneField.forceActiveFocus()
            }
        }
        MenuSeparator { visible: Mixer.hasAnyScene; height: visible ? implicitHeight : 0 }
        Instantiator {
            model: Mixer.scenes
            delegate: MenuItem {
                required property string sceneId
                required property string name
                objectName: "recallScene_" + name
                text: "▶  " + Texts.menuText(name)
                onTriggered: Mixer.applyScene(sceneId)
            }
            onObjectAdded: (index, object) => sceneMenu.insertItem(2 + index, object)
            onObjectRemoved: (index, object) => sceneMenu.removeItem(object)
        }
        MenuSeparator { visible: Mixer.hasAnyScene; height: visible ? implicitHeight : 0 }
        MenuItem {
            // One scene: its recorder in the settings tab at once; more: the list of scenes first,
            // in this menu's place like the scenes to delete.
            objectName: "setShortcutItem"
            visible: Mixer.hasAnyScene
            height: visible ? implicitHeight : 0
            text: Texts.t("Set Shortcut…", "Kısayol Ata…")
            onTriggered: {
                if (Mixer.scenes.count === 1)
                    popover.recordSceneShortcut(Mixer.scenes.keyAt(0))
                else
                    shortcutMenu.popup(sceneButton, 0, sceneButton.height + 4)
            }
        }
        MenuItem {
            // Opens the list of scenes to delete in this menu's place: a submenu beside it would
            // not fit in the popover and would cover it. Only while there is a scene to delete.
            objectName: "deleteSceneItem"
            visible: Mixer.hasAnyScene
            height: visible ? implicitHeight : 0
            text: Texts.t("Delete Scene…", "Sahne Sil…")
            onTriggered: deleteMenu.popup(sceneButton, 0, sceneButton.height + 4)
        }
    }

    FittingMenu {
        id: shortcutMenu
        objectName: "shortcutSceneMenu"
        Instantiator {
            model: Mixer.scenes
            delegate: MenuItem {
                required property string sceneId
                required property string name
                required property string shortcutText
                objectName: "shortcutScene_" + name
                text: Texts.menuText(name) + (shortcutText.length > 0 ? "  ·  " + shortcutText : "")
                onTriggered: popover.recordSceneShortcut(sceneId)
            }
            onObjectAdded: (index, object) => shortcutMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => shortcutMenu.removeItem(object)
        }
    }

    FittingMenu {
        id: deleteMenu
        objectName: "deleteSceneMenu"
        Instantiator {
            model: Mixer.scenes
            delegate: MenuItem {
                required property string sceneId
                required property string name
                objectName: "deleteScene_" + name
                text: Texts.menuText(name)
                onTriggered: {
                    // The menu closes first: deleting the scene destroys this entry, and a
                    // menu that loses the entry it was closing for stays open, emptied.
                    deleteMenu.dismiss()
                    Mixer.deleteScene(sceneId)
                }
            }
            onObjectAdded: (index, object) => deleteMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => deleteMenu.removeItem(object)
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuonMixer

// Every switch that is not a per-application control. Each control shows the view model's value
// and writes through one of its operations. recordShortcut(sceneId) brings the scene's shortcut
// recorder into view and starts it listening.
Flickable {
    id: tab
    objectName: "settingsTab"
    clip: true
    contentWidth: width
    contentHeight: column.implicitHeight + 24
    boundsBehavior: Flickable.StopAtBounds

    readonly property string bridgeStatusText: !Mixer.isTabBridgeRunning
        ? Texts.t("Bridge offline", "Köprü çevrimdışı")
        : (Mixer.connectedBrowserNames.length === 0
           ? Texts.t("Listening · Waiting for Chrome/Opera/Firefox extension", "Dinliyor · Chrome/Opera/Firefox eklentisi bekleniyor")
           : Texts.t("Connected: ", "Bağlı: ") + Mixer.connectedBrowserNames.join(", ") + " (" + Mixer.browserTabCount + Texts.t(" tabs)", " sekme)"))

    function recordShortcut(sceneId) {
        for (let i = 0; i < sceneShortcutRows.count; ++i) {
            const row = sceneShortcutRows.itemAt(i)
            if (row === null || row.sceneId !== sceneId)
                continue
            row.startRecording()
            // Once the tab that just became current is laid out.
            Qt.callLater(() => {
                const top = row.mapToItem(column, 0, 0).y + column.y
                tab.contentY = Math.max(0, Math.min(top - (tab.height - row.height) / 2, tab.contentHeight - tab.height))
            })
            return
        }
    }

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: tab.width - 24
        spacing: 11

        SectionHeader { text: Texts.t("Audio & Microphone", "Ses & Mikrofon") }
        Card {
            Layout.fillWidth: true
            implicitHeight: audio.implicitHeight
            ColumnLayout {
                id: audio
                width: parent.width
                spacing: 0
                PreferenceRow {
                    title: Texts.t("Bluetooth Stereo Guard", "Bluetooth Stereo Kilidi")
                    subtitle: Texts.t("Keep Bluetooth in high-quality stereo", "Bluetooth kulaklığı stereo kalitede tutar")
                    ToggleSwitch {
                        objectName: "guardSwitch"
                        on: Mixer.bluetoothCodecGuardEnabled
                        onToggledTo: wanted => Mixer.setBluetoothGuardEnabled(wanted)
                    }
                }
                Divider {}
                PreferenceRow {
                    title: Texts.t("Fallback Mic", "Yedek Mikrofon")
                    DevicePicker {
                        width: 160
                        source: Mixer.inputDevices
                        objectName: "fallbackMicPicker"
                        leadingEntry: Texts.t("Auto", "Otomatik")
                        currentUID: Mixer.preferredMicUID
                        onPicked: uid => Mixer.setPreferredMicUID(uid)
                    }
                }
                Divider {}
                PreferenceRow {
                    title: Texts.t("Auto Per-Device EQ", "Cihaza Özel Otomatik EQ")
                    subtitle: Texts.t("Restore EQ & Mono when switching headphones/speakers", "Kulaklık/hoparlör değişince EQ ve Mono'yu otomatik yükler")
                    ToggleSwitch {
                        objectName: "autoProfileSwitch"
                        on: Mixer.autoSwitchDeviceProfile
                        onToggledTo: wanted => Mixer.setAutoSwitchDeviceProfile(wanted)
                    }
                }
                Divider {}
                PreferenceRow {
                    title: Texts.t("Sound Effects Output", "Sistem Uyarı Sesi")
                    subtitle: Texts.t("Route desktop alert sounds separately", "Masaüstü bildirim seslerini ayrı çıkışa yönlendir")
                    DevicePicker {
                        width: 150
                        objectName: "alertDevicePicker"
                        source: Mixer.outputDevices
                        currentUID: Mixer.alertDeviceUID
                        onPicked: uid => Mixer.selectSystemAlertDevice(uid)
                    }
                }
                Divider {}
                PreferenceRow {
                    title: Texts.t("Input Device", "Giriş Cihazı")
                    DevicePicker {
                        width: 160
                        objectName: "inputDevicePicker"
                        source: Mixer.inputDevices
                        currentUID: Mixer.defaultInputDeviceUID
                        onPicked: uid => Mixer.selectInputDevice(uid)
                    }
                }
                Divider {}
                RowLayout {
                    Layout.fillWidth: true
                    Layout.leftMargin: 11
                    Layout.rightMargin: 11
                    Layout.topMargin: 8
                    Layout.bottomMargin: 8
                    spacing: 8
                    IconButton {
                        diameter: 22
                        symbol: Mixer.isMicMuted ? "mic.slash.fill" : "mic.fill"
                        symbolColor: Mixer.isMicMuted ? Theme.danger : Theme.textSecondary
                        fillColor: Mixer.isMicMuted ? Theme.alpha(Theme.danger, 0.18) : Theme.surface2
                        objectName: "micMuteButton"
                        tip: Texts.t("Mute / Unmute Mic (Ctrl+Alt+Super+K)", "Mikrofonu Sustur / Aç (Ctrl+Alt+Super+K)")
                        onClicked: Mixer.toggleMicMute()
                    }
                    Text {
                        text: Texts.t("Mic Gain", "Mik Seviyesi")
                        color: Theme.textPrimary
                        font.pixelSize: 12
                        font.weight: Font.Medium
                    }
                    ThemedSlider {
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        shown: Mixer.isMicMuted ? 0 : Mixer.micInputVolume
                        objectName: "micGainSlider"
                        tint: Mixer.isMicMuted ? Theme.danger : Theme.accent
                        onUserMoved: v => Mixer.setMicInputVolume(v)
                    }
                    Text {
                        Layout.preferredWidth: 32
                        horizontalAlignment: Text.AlignRight
                        text: Mixer.isMicMuted ? "0%" : Math.round(Mixer.micInputVolume * 100) + "%"
                        color: Mixer.isMicMuted ? Theme.danger : Theme.textSecondary
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        font.family: "monospace"
                    }
                }
                Divider {}
                PreferenceRow {
                    title: Texts.t("Lock Mic Level", "Mik Seviyesini Kilitle")
                    subtitle: Texts.t("Put back when another app changes it", "Başka bir uygulama değiştirirse geri alınır")
                    ToggleSwitch {
                        objectName: "micLevelLockSwitch"
                        on: Mixer.micLevelLocked
                        onToggledTo: wanted => Mixer.setMicLevelLocked(wanted)
                    }
                }
                Divider {}
                PreferenceRow {
                    title: Texts.t("Mic Noise Shield", "Mikrofon Gürültü Kalkanı")
                    subtitle: Texts.t("Offline voice isolation", "Çevrimdışı ses izolasyonu")
                    ToggleSwitch {
                        objectName: "noiseShieldSwitch"
                        on: Mixer.micNoiseShieldEnabled
                        onToggledTo: wanted => Mixer.setMicNoiseShieldEnabled(wanted)
                    }
                }
                LevelBar {
                    visible: Mixer.micNoiseShieldEnabled
                    Layout.fillWidth: true
                    Layout.leftMargin: 11
                    Layout.rightMargin: 11
                    Layout.bottomMargin: 9
                    barHeight: 4.5
                    showMetrics: true
                    progress: Mixer.levels.micProgress
                    levelText: Mixer.levels.micText
                }
            }
        }

        SectionHeader { text: Texts.t("Browser Tab Bridge (Chrome / Opera / Firefox)", "Tarayıcı Sekme Köprüsü (Chrome / Opera / Firefox)") }
        Card {
            Layout.fillWidth: true
            implicitHeight: bridge.implicitHeight
            ColumnLayout {
                id: bridge
                width: parent.width
                spacing: 0
                PreferenceRow {
                    title: Texts.t("Extension Bridge", "Eklenti Köprüsü")
                    subtitle: tab.bridgeStatusText
                    Row {
                        spacing: 5
                        Rectangle {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6.5
                            height: 6.5
                            radius: 3.25
                            color: Mixer.connectedBrowserNames.length > 0 ? Theme.success
                                                                          : (Mixer.isTabBridgeRunning ? Theme.warning : Theme.danger)
                        }
                        Text {
                            text: "127.0.0.1:" + Mixer.tabBridgePort
                            color: Theme.textSecondary
                            font.pixelSize: 10
                            font.weight: Font.Medium
                            font.family: "monospace"
                        }
                    }
                }
                Divider {}
                PreferenceRow {
                    title: "Chrome / Opera / Brave"
                    subtitle: Texts.t("chrome://extensions or opera://extensions → Load unpacked", "chrome://extensions veya opera://extensions → Paketsiz yükle")
                    GlassButton {
                        objectName: "chromiumExtensionButton"
                        label: Texts.t("Open", "Aç")
                        onClicked: Mixer.revealBrowserExtension(false)
                    }
                }
                Divider {}
                PreferenceRow {
                    title: "Firefox / Zen / LibreWolf"
                    subtitle: Texts.t("about:debugging → Load Temporary Add-on → manifest.json", "about:debugging → Geçici Eklenti Yükle → manifest.json")
                    GlassButton {
                        objectName: "firefoxExtensionButton"
                        label: Texts.t("Open", "Aç")
                        onClicked: Mixer.revealBrowserExtension(true)
                    }
                }
                UnopenedFolderRow {}
            }
        }

        SectionHeader { text: Texts.t("Shortcuts & Quick Controls", "Kısayollar & Hızlı Kontroller") }
        Card {
            Layout.fillWidth: true
            implicitHeight: shortcuts.implicitHeight
            ColumnLayout {
                id: shortcuts
                width: parent.width
                spacing: 0
                PreferenceRow {
                    title: Texts.t("Global Shortcuts", "Global Klavye Kısayolları")
                    // Where no key-grab backend works the switch would do nothing: say so instead;
                    // a shortcut that another program holds is named.
                    subtitle: !Mixer.globalShortcutsAvailable
                              ? Texts.t("Shortcuts unavailable on this desktop", "Kısayollar bu masaüstünde kullanılamıyor")
                              : (Mixer.refusedShortcuts.length > 0
                                 ? Texts.t("Taken by another program: ", "Başka bir program kullanıyor: ") + Mixer.refusedShortcuts
                                 : Texts.t("Control QuonMixer from any app (zero extra permission)", "Her uygulamadan kontrol (ek izin gerektirmez)"))
                    ToggleSwitch {
                        objectName: "shortcutsSwitch"
                        on: Mixer.globalShortcutsEnabled && Mixer.globalShortcutsAvailable
                        enabled: Mixer.globalShortcutsAvailable
                        onToggledTo: wanted => Mixer.setGlobalShortcutsEnabled(wanted)
                    }
                }
                Divider {}
                ShortcutLegendRow { label: Texts.t("Open / Close Mixer", "Mikseri Aç / Kapat"); badge: "Ctrl+Alt+Super+M"; dimmed: !Mixer.globalShortcutsEnabled }
                Divider {}
                ShortcutLegendRow { label: Texts.t("Panic Mute / Unmute All", "Acil Sustur / Geri Aç"); badge: "Ctrl+Alt+Super+0"; dimmed: !Mixer.globalShortcutsEnabled }
                Divider {}
                ShortcutLegendRow { label: Texts.t("Global Mic Mute / Unmute", "Global Mikrofon Sustur / Aç"); badge: "Ctrl+Alt+Super+K"; dimmed: !Mixer.globalShortcutsEnabled }
                Divider {}
                ShortcutLegendRow { label: Texts.t("Tray Icon: Scroll / Middle-click", "Tepsi İkonu: Kaydır / Orta Tık"); badge: Texts.t("Vol · Mute", "Ses · Sustur"); dimmed: false }
                Divider {}
                PreferenceRow {
                    title: Texts.t("On-Screen Confirmations", "Ekranda Onay")
                    subtitle: Texts.t("Shortcuts, panic mute and volume steps show at the bottom of the screen",
                                      "Kısayollar, acil susturma ve ses adımları ekranın altında görünür")
                    ToggleSwitch {
                        objectName: "onScreenConfirmationsSwitch"
                        on: Mixer.onScreenConfirmationsEnabled
                        onToggledTo: wanted => Mixer.setOnScreenConfirmationsEnabled(wanted)
                    }
                }
            }
        }

        // A global shortcut for each scene, registered with the three above.
        SectionHeader {
            visible: Mixer.hasAnyScene
            text: Texts.t("Scene Shortcuts", "Sahne Kısayolları")
        }
        Card {
            objectName: "sceneShortcutsCard"
            visible: Mixer.hasAnyScene
            Layout.fillWidth: true
            implicitHeight: sceneShortcuts.implicitHeight
            ColumnLayout {
                id: sceneShortcuts
                width: parent.width
                spacing: 0
                Repeater {
                    id: sceneShortcutRows
                    model: Mixer.scenes
                    delegate: SceneShortcutRow {}
                }
            }
        }

        SectionHeader { text: Texts.t("General", "Genel") }
        Card {
            Layout.fillWidth: true
            implicitHeight: general.implicitHeight
            ColumnLayout {
                id: general
                width: parent.width
                spacing: 0
                PreferenceRow {
                    title: Texts.t("Launch at Login", "Oturum Açılışında Başlat")
                    subtitle: Texts.t("Start silently in the tray", "Sistem tepsisinde sessizce başlar")
                    ToggleSwitch {
                        objectName: "launchAtLoginSwitch"
                        on: Mixer.launchAtLogin
                        onToggledTo: wanted => Mixer.setLaunchAtLogin(wanted)
                    }
                }
                Divider {}
                PreferenceRow {
                    title: Texts.t("Language", "Dil")
                    FittingComboBox {
                        id: languagePicker
                        objectName: "languagePicker"
                        width: 190
                        model: Mixer.languageChoices
                        textRole: "label"
                        valueRole: "code"
                        // Read from the model, which the ComboBox announces after moving to its
                        // first entry for a new list (the labels change with the language).
                        currentIndex: {
                            const choices = model
                            for (let i = 0; i < choices.length; ++i)
                                if (choices[i].code === Mixer.languageSelection)
                                    return i
                            return -1
                        }
                        onActivated: index => Mixer.chooseLanguage(Mixer.languageChoices[index].code)
                    }
                }
                Divider {}
                PreferenceRow {
                    title: Texts.t("Audio Permission", "Sistem Sesi İzni")
                    subtitle: Texts.t("System Audio Recording Only", "Yalnızca Sistem Sesi Kaydı")
                    GlassButton {
                        objectName: "audioPermissionButton"
                        label: Texts.t("Open", "Aç")
                        onClicked: Mixer.openAudioPermission()
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 2
            Layout.rightMargin: 2
            Text {
                text: "QuonMixer " + Mixer.versionText
                color: Theme.textMuted
                font.pixelSize: 11
            }
            Item { Layout.fillWidth: true }
            FittedText {
                objectName: "backendDescription"
                visible: Mixer.simulatedAudio
                Layout.maximumWidth: implicitWidth
                Layout.fillWidth: true
                text: Texts.t("simulated sound system", "simüle ses sistemi")
                color: Theme.textMuted
                font.pixelSize: 10
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuonMixer

// The mixer tab: master strip, Safe Boost bar, one strip per application, footer pills.
Item {
    id: tab
    objectName: "mixerTab"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // --- Master ---
        Card {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 10
            implicitHeight: masterColumn.implicitHeight + 20
            ColumnLayout {
                id: masterColumn
                anchors.fill: parent
                anchors.margins: 10
                spacing: 6
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    AbstractButton {
                        id: outputButton
                        objectName: "outputMenuButton"
                        Layout.fillWidth: true
                        Layout.maximumWidth: implicitWidth
                        implicitWidth: outputRow.implicitWidth
                        implicitHeight: outputRow.implicitHeight
                        onClicked: outputMenu.popup(outputButton, 0, outputButton.height + 2)
                        contentItem: Row {
                            id: outputRow
                            spacing: 6
                            SymbolIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                symbol: Mixer.outputDeviceSymbol
                                color: Theme.accent
                                size: 12
                            }
                            FittedText {
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, 200)
                                text: Mixer.outputDeviceName
                                color: Theme.textPrimary
                                font.pixelSize: 12
                                font.weight: Font.Medium
                            }
                            SymbolIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                symbol: "chevron.up.chevron.down"
                                color: Theme.textMuted
                                size: 8.5
                            }
                        }
                        background: Item {}
                    }
                    Item { Layout.fillWidth: true }
                    Text {
                        objectName: "masterLevelText"
                        text: Mixer.canControlMasterVolume ? Math.round(Mixer.masterVolume * 100) + "%" : Texts.t("Fixed", "Sabit")
                        color: Mixer.canControlMasterVolume ? Theme.textSecondary : Theme.textMuted
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        font.family: "monospace"
                    }
                }
                ThemedSlider {
                    objectName: "masterSlider"
                    Layout.fillWidth: true
                    from: 0
                    to: 1
                    shown: Mixer.masterVolume
                    enabled: Mixer.canControlMasterVolume
                    onUserMoved: v => Mixer.setMasterVolume(v)
                    hoverEnabled: true
                    ToolTip.visible: hovered && !enabled
                    ToolTip.text: Texts.t("This output device uses fixed hardware volume (adjust per-app sliders below instead).",
                                          "Bu çıkış cihazı sabit donanım sesi kullanır (aşağıdaki uygulama seslerini ayarlayabilirsiniz).")
                }
                LevelBar {
                    Layout.fillWidth: true
                    barHeight: 4
                    progress: Mixer.levels.masterProgress
                    levelText: Mixer.levels.masterText
                }
            }
        }

        // --- Safe Boost ---
        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            implicitHeight: boostRow.implicitHeight + 12
            radius: 10
            color: Mixer.safeBoostEnabled ? Theme.alpha(Theme.warning, 0.11) : Theme.surface1
            border.color: Mixer.safeBoostEnabled ? Theme.alpha(Theme.warning, 0.38) : Theme.borderSubtle
            border.width: 0.75
            RowLayout {
                id: boostRow
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                spacing: 8
                ToggleSwitch {
                    objectName: "safeBoostSwitch"
                    on: Mixer.safeBoostEnabled
                    tint: Theme.warning
                    onToggledTo: wanted => Mixer.setSafeBoostEnabled(wanted)
                }
                ColumnLayout {
                    spacing: 1
                    Layout.fillWidth: true
                    Text {
                        text: Texts.t("Safe Boost (150%)", "Güvenli Boost (%150)")
                        color: Theme.textPrimary
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                    }
                    FittedText {
                        objectName: "safeBoostSubtitle"
                        Layout.fillWidth: true
                        text: Mixer.safeBoostEnabled ? Texts.t("On · 30 Hz HPF + soft-clip speaker guard", "Açık · 30 Hz + soft-clip hoparlör korumalı")
                                                     : Texts.t("Off · Standard 100% speaker limit", "Kapalı · Hoparlör koruma sınırı %100")
                        color: Theme.textSecondary
                        font.pixelSize: 10
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                    }
                }
                Rectangle {
                    implicitWidth: maxText.implicitWidth + 14
                    implicitHeight: maxText.implicitHeight + 5
                    radius: height / 2
                    color: Mixer.safeBoostEnabled ? Theme.alpha(Theme.warning, 0.2) : Theme.surface2
                    border.color: Mixer.safeBoostEnabled ? Theme.alpha(Theme.warning, 0.5) : Theme.borderSubtle
                    Text {
                        id: maxText
                        anchors.centerIn: parent
                        text: Mixer.safeBoostEnabled ? "MAX 150%" : "MAX 100%"
                        color: Mixer.safeBoostEnabled ? Theme.warning : Theme.textSecondary
                        font.pixelSize: 10
                        font.bold: true
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            implicitHeight: 1
            color: Theme.alpha(Theme.borderSubtle, 0.6)
        }

        // Why a sound server found at start is not used (the mixer then runs on the simulated
        // world, so every strip below is a demo).
        Rectangle {
            objectName: "audioNoticeCard"
            visible: Mixer.audioNoticeEnglish.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 8
            implicitHeight: noticeRow.implicitHeight + 12
            radius: 8
            color: Theme.alpha(Theme.warning, 0.12)
            border.color: Theme.alpha(Theme.warning, 0.45)
            border.width: 0.75
            RowLayout {
                id: noticeRow
                anchors.fill: parent
                anchors.margins: 6
                anchors.leftMargin: 8
                spacing: 8
                SymbolIcon {
                    Layout.alignment: Qt.AlignTop
                    symbol: "exclamationmark.triangle.fill"
                    color: Theme.warning
                    size: 12
                }
                Text {
                    objectName: "audioNoticeText"
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: Texts.t(Mixer.audioNoticeEnglish, Mixer.audioNoticeTurkish)
                    color: Theme.textSecondary
                    font.pixelSize: 11
                }
            }
        }

        // --- Applications ---
        ListView {
            id: channelList
            objectName: "channelList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: count > 0 || Mixer.browserGroups.count > 0
            clip: true
            spacing: 10
            topMargin: 8
            bottomMargin: 8
            boundsBehavior: Flickable.StopAtBounds
            model: Mixer.channels
            delegate: ChannelStrip {
                width: channelList.width - 24
                x: 12
            }
            // Tabs of browsers that have no channel follow the applications.
            footer: Column {
                x: 12
                width: channelList.width - 24
                topPadding: channelList.count > 0 && Mixer.browserGroups.count > 0 ? 10 : 0
                spacing: 10
                Repeater {
                    model: Mixer.browserGroups
                    delegate: UnmatchedBrowserGroup {
                        width: channelList.width - 24
                    }
                }
            }
        }
        ColumnLayout {
            visible: !channelList.visible
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 6
            Item { Layout.fillHeight: true }
            SymbolIcon {
                Layout.alignment: Qt.AlignHCenter
                symbol: "waveform"
                size: 18
                color: Theme.textMuted
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: Texts.t("No active audio apps", "Aktif ses uygulaması yok")
                color: Theme.textSecondary
                font.pixelSize: 12
                font.weight: Font.Medium
            }
            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 24
                Layout.rightMargin: 24
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: Texts.t("Start audio in any app or browser tab to adjust volume independently.",
                              "Bağımsız ses kontrolü için herhangi bir uygulamada veya tarayıcı sekmesinde ses başlatın.")
                color: Theme.textMuted
                font.pixelSize: 11
            }
            Item { Layout.fillHeight: true }
        }

        // --- Footer ---
        // Where no tray shows the mixer's item: how to open it again once closed, until dismissed.
        RowLayout {
            objectName: "reopenHint"
            visible: Mixer.reopenHint.length > 0
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.topMargin: 4
            spacing: 6
            Text {
                objectName: "reopenHintText"
                Layout.fillWidth: true
                text: Mixer.reopenHint
                color: Theme.textSecondary
                font.pixelSize: 10
                // One line as drawn here; a wider desktop font wraps it rather than cut the command.
                wrapMode: Text.WordWrap
            }
            IconButton {
                objectName: "reopenHintDismiss"
                diameter: 16
                symbol: "xmark"
                symbolSize: 7
                symbolColor: Theme.textMuted
                tip: Texts.t("Do not show this again", "Bunu bir daha gösterme")
                onClicked: Mixer.dismissReopenHint()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.bottomMargin: 10
            Layout.topMargin: 4
            spacing: 6
            FooterPill {
                objectName: "guardPill"
                symbol: "airpodspro"
                label: "BT"
                textColor: Mixer.bluetoothCodecGuardEnabled ? Theme.accent : Theme.textMuted
                fill: Mixer.bluetoothCodecGuardEnabled ? Theme.alpha(Theme.accent, 0.18) : Theme.surface2
                tip: Texts.t("Bluetooth Stereo Guard", "Bluetooth Stereo Kalite Kilidi")
                onClicked: Mixer.setBluetoothGuardEnabled(!Mixer.bluetoothCodecGuardEnabled)
            }
            FooterPill {
                objectName: "micPill"
                symbol: Mixer.isMicMuted ? "mic.slash.fill" : "mic.fill"
                label: Mixer.isMicMuted ? Texts.t("Mic Off", "Mik Kapalı") : Texts.t("Mic", "Mik")
                textColor: Mixer.isMicMuted ? Theme.danger : Theme.textSecondary
                fill: Mixer.isMicMuted ? Theme.alpha(Theme.danger, 0.18) : Theme.surface2
                tip: Texts.t("Global Microphone Mute (Ctrl+Alt+Super+K)", "Global Mikrofon Sustur (Ctrl+Alt+Super+K)")
                onClicked: Mixer.toggleMicMute()
            }
            FooterPill {
                objectName: "tabsPill"
                readonly property bool connected: Mixer.connectedBrowserNames.length > 0
                dotColor: connected ? Theme.success : Theme.textMuted
                label: connected ? Mixer.browserTabCount + Texts.t(" tabs", " sekme") : Texts.t("Tabs", "Sekmeler")
                textColor: connected ? Theme.textPrimary : Theme.textMuted
                onClicked: {
                    if (!connected)
                        Mixer.selectedTab = 2
                    else
                        Mixer.showToast(Texts.t("Connected: ", "Bağlı: ") + Mixer.connectedBrowserNames.join(", "), false)
                }
            }
            Item { Layout.fillWidth: true }
            AbstractButton {
                objectName: "audioPermissionLink"
                Layout.maximumWidth: 90
                implicitWidth: permissionText.implicitWidth
                implicitHeight: permissionText.implicitHeight
                onClicked: Mixer.openAudioPermission()
                background: Item {}
                contentItem: FittedText {
                    id: permissionText
                    text: Texts.t("Audio Permission", "Ses İzni")
                    color: Theme.textSecondary
                    font.pixelSize: 10
                    font.weight: Font.Medium
                }
            }
        }
    }

    FittingMenu {
        id: outputMenu
        objectName: "outputMenu"
        Instantiator {
            model: Mixer.outputDevices
            delegate: MenuItem {
                required property string uid
                required property string name
                required property bool isDefaultOutput
                text: (isDefaultOutput ? "✓  " : "    ") + Texts.menuText(name)
                onTriggered: Mixer.selectOutputDevice(uid)
            }
            onObjectAdded: (index, object) => outputMenu.insertItem(index, object)
            onObjectRemoved: (index, object) => outputMenu.removeItem(object)
        }
    }
}

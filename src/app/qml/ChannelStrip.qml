import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuonMixer

// One application's strip: icon with activity dot, name (with a lock while locked), reset / solo /
// balance / EQ / route / more controls, percentage and mute; chips for its own route and equaliser;
// the volume slider up to the channel's limit; the balance row; the level bar. The more button and
// a right click open the strip's menu: the level lock and the ceiling.
ColumnLayout {
    id: strip
    required property string channelId
    required property string appName
    required property string iconName
    required property real volume
    required property real pan
    required property bool isMuted
    required property bool isRunningOutput
    required property bool isModified
    required property bool isSolo
    required property bool balanceActive
    required property bool hasOwnDevice
    required property string routeLabel
    required property bool routePresent
    required property string eqChoice
    required property bool eqIsCustom
    required property bool eqIsBypass
    required property string eqLabel
    required property real levelProgress
    required property string levelText
    required property real inputLevel
    required property int tabCount
    required property bool tabsExpanded
    required property string outputDeviceUID
    required property bool isLocked
    required property int ceilingPercent
    required property real volumeLimit

    objectName: "channelStrip_" + channelId
    spacing: 5
    readonly property bool panOffCentre: Math.abs(pan) > 0.02
    // Safe Boost's limit, or the channel's ceiling when that is lower.
    readonly property real ceiling: volumeLimit

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: channelMenu.popup()
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 5
        AppIconBadge {
            iconName: strip.iconName
            isMuted: strip.isMuted
            isRunningOutput: strip.isRunningOutput
            inputLevel: strip.inputLevel
        }
        FittedText {
            // Takes what the controls leave and elides: a long name never pushes them out.
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.minimumWidth: 0
            text: strip.appName
            color: Theme.textPrimary
            font.pixelSize: 13
            font.weight: Font.Medium
        }
        SymbolIcon {
            // Its slider, mute and balance stay where they are until it is unlocked.
            objectName: "lockBadge_" + strip.channelId
            visible: strip.isLocked
            symbol: "lock.fill"
            size: 9
            color: Theme.warning
        }
        AbstractButton {
            // The browser's tabs: their count, and a click shows or hides them.
            visible: strip.tabCount > 0
            objectName: "tabsChip_" + strip.channelId
            implicitWidth: tabsChipRow.implicitWidth + 12
            implicitHeight: tabsChipRow.implicitHeight + 4
            onClicked: Mixer.toggleBrowserTabsExpanded(strip.channelId)
            background: Rectangle {
                radius: height / 2
                color: Theme.alpha(Theme.accent, 0.16)
            }
            contentItem: Item {
                Row {
                    id: tabsChipRow
                    anchors.centerIn: parent
                    spacing: 3
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: Texts.tabCount(strip.tabCount)
                        color: Theme.accent
                        font.pixelSize: 9
                        font.weight: Font.DemiBold
                    }
                    SymbolIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: strip.tabsExpanded ? "chevron.down" : "chevron.right"
                        size: 8
                        color: Theme.accent
                    }
                }
            }
        }
        IconButton {
            visible: strip.isModified
            objectName: "resetButton_" + strip.channelId
            diameter: 17
            fillColor: "transparent"
            symbol: "arrow.counterclockwise"
            symbolColor: Theme.textMuted
            symbolSize: 10
            tip: Texts.t("Reset app audio", "Uygulama sesini sıfırla")
            onClicked: Mixer.resetChannel(strip.channelId)
        }
        SmallButton {
            visible: Mixer.channelCount >= 2 || strip.isSolo
            objectName: "soloButton_" + strip.channelId
            implicitWidth: 18
            label: "S"
            fontSize: 10
            highlighted: strip.isSolo
            highlightText: "black"
            highlightFill: Theme.warning
            tip: Texts.t("Solo this app", "Yalnızca bu uygulamayı dinle (Solo)")
            onClicked: Mixer.toggleSolo(strip.channelId)
        }
        SmallButton {
            objectName: "balanceButton_" + strip.channelId
            label: strip.panOffCentre ? (strip.pan < 0 ? "L" : "R") : "LR"
            highlighted: strip.balanceActive
            tip: Texts.t("Left / Right Balance", "Sol / Sağ Denge (Pan)")
            onClicked: Mixer.toggleBalanceExpanded(strip.channelId)
        }
        SmallButton {
            id: eqButton
            objectName: "eqButton_" + strip.channelId
            implicitWidth: 20
            label: "EQ"
            highlighted: strip.eqIsCustom
            tip: Texts.t("Per-App 10-Band EQ or Bypass", "Uygulamaya Özel 10-Bant EQ veya Bypass")
            showTip: !eqMenu.visible
            onClicked: eqMenu.popup(eqButton, 0, eqButton.height + 2)
        }
        SmallButton {
            id: routeButton
            visible: Mixer.routeMenuNeeded || strip.hasOwnDevice
            objectName: "routeButton_" + strip.channelId
            symbol: "airplayaudio"
            highlighted: strip.hasOwnDevice
            tip: Texts.t("Route app to output device", "Uygulamayı farklı ses çıkışına yönlendir")
            showTip: !routeMenu.visible
            onClicked: routeMenu.popup(routeButton, 0, routeButton.height + 2)
        }
        SmallButton {
            id: moreButton
            objectName: "moreButton_" + strip.channelId
            implicitWidth: 16
            symbol: "ellipsis"
            highlighted: strip.isLocked || strip.ceilingPercent >= 0
            tip: Texts.t("Lock Level & Ceiling", "Seviye Kilidi & Ses Tavanı")
            showTip: !channelMenu.visible
            onClicked: channelMenu.popup(moreButton, 0, moreButton.height + 2)
        }
        Text {
            objectName: "percent_" + strip.channelId
            Layout.preferredWidth: 34
            horizontalAlignment: Text.AlignRight
            text: strip.isMuted ? "0%" : Math.round(strip.volume * 100) + "%"
            color: strip.isMuted ? Theme.danger : (strip.volume > 1.05 ? Theme.warning : Theme.textSecondary)
            font.pixelSize: 11
            font.weight: Font.DemiBold
            font.family: "monospace"
            MouseArea {
                id: percentArea
                anchors.fill: parent
                hoverEnabled: true
                onDoubleClicked: Mixer.setChannelVolume(strip.channelId, 1.0)
            }
            ToolTip.visible: percentArea.containsMouse
            ToolTip.delay: 500
            ToolTip.text: Texts.t("Double-click to reset to 100%", "%100'e sıfırlamak için çift tıklayın")
        }
        IconButton {
            objectName: "muteButton_" + strip.channelId
            diameter: 20
            fillColor: "transparent"
            symbol: strip.isMuted ? "speaker.slash.fill" : "speaker.wave.2"
            symbolColor: strip.isMuted ? Theme.danger : Theme.textSecondary
            symbolSize: 12
            onClicked: Mixer.toggleChannelMute(strip.channelId)
        }
    }

    Flow {
        visible: strip.hasOwnDevice || strip.eqIsCustom
        Layout.fillWidth: true
        spacing: 5
        Chip {
            visible: strip.hasOwnDevice
            objectName: "routeChip_" + strip.channelId
            symbol: "arrow.triangle.branch"
            label: strip.routeLabel
            tint: strip.routePresent ? Theme.accent : Theme.warning
            tip: Texts.t("Return to System Default", "Sistem varsayılanına dön")
            onClosed: Mixer.setChannelOutputDevice(strip.channelId, "")
        }
        Chip {
            visible: strip.eqIsCustom
            symbol: "waveform"
            label: "EQ: " + strip.eqLabel
            tint: strip.eqIsBypass ? Theme.textSecondary : Theme.accent
            fill: strip.eqIsBypass ? Theme.surface2 : Theme.alpha(Theme.accent, 0.14)
            tip: Texts.t("Return to System EQ", "Sistem EQ'suna dön")
            onClosed: Mixer.setChannelEQOverride(strip.channelId, "global")
        }
    }

    ThemedSlider {
        objectName: "volumeSlider_" + strip.channelId
        Layout.fillWidth: true
        from: 0
        to: strip.ceiling
        shown: Math.min(strip.volume, strip.ceiling)
        tint: strip.isMuted ? Theme.danger : (strip.volume > 1.02 ? Theme.warning : Theme.accent)
        onUserMoved: v => Mixer.setChannelVolume(strip.channelId, v)
    }

    Rectangle {
        visible: strip.balanceActive
        Layout.fillWidth: true
        implicitHeight: balanceRow.implicitHeight + 6
        radius: 6
        color: Theme.surface1
        RowLayout {
            id: balanceRow
            anchors.fill: parent
            anchors.leftMargin: 7
            anchors.rightMargin: 7
            spacing: 6
            Text {
                text: "L"
                font.pixelSize: 9
                font.bold: true
                color: strip.pan < -0.02 ? Theme.accent : Theme.textMuted
            }
            ThemedSlider {
                objectName: "balanceSlider_" + strip.channelId
                Layout.fillWidth: true
                from: -1
                to: 1
                shown: strip.pan
                tint: strip.panOffCentre ? Theme.accent : Theme.textSecondary
                onUserMoved: v => Mixer.setChannelPan(strip.channelId, v)
            }
            Text {
                text: "R"
                font.pixelSize: 9
                font.bold: true
                color: strip.pan > 0.02 ? Theme.accent : Theme.textMuted
            }
            Text {
                objectName: "balanceValue_" + strip.channelId
                Layout.preferredWidth: 28
                horizontalAlignment: Text.AlignRight
                text: strip.panOffCentre ? (strip.pan < 0 ? "L" : "R") + Math.round(Math.abs(strip.pan) * 100) : "C"
                font.pixelSize: 9
                font.weight: Font.DemiBold
                font.family: "monospace"
                color: strip.panOffCentre ? Theme.accent : Theme.textMuted
                MouseArea {
                    id: balanceValueArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: Mixer.setChannelPan(strip.channelId, 0)
                }
                ToolTip.visible: balanceValueArea.containsMouse
                ToolTip.delay: 500
                ToolTip.text: Texts.t("Click to centre the balance", "Dengeyi ortalamak için tıklayın")
            }
        }
    }

    LevelBar {
        Layout.fillWidth: true
        barHeight: 4.5
        showMetrics: true
        muted: strip.isMuted
        progress: strip.levelProgress
        levelText: strip.levelText
    }

    Loader {
        // Built only while there are tabs to show, so a plain application costs no tab model.
        active: strip.tabCount > 0 && strip.tabsExpanded
        visible: active
        Layout.fillWidth: true
        Layout.leftMargin: 8
        Layout.topMargin: 3
        sourceComponent: NestedTabsList {
            tabs: Mixer.tabsFor(strip.channelId)
        }
    }

    FittingMenu {
        id: eqMenu
        objectName: "eqMenu"
        MenuItem {
            text: (strip.eqChoice === "global" ? "✓  " : "    ") + Texts.t("System EQ (Default)", "Sistem EQ (Varsayılan)")
            onTriggered: Mixer.setChannelEQOverride(strip.channelId, "global")
        }
        MenuItem {
            text: (strip.eqChoice === "bypass" ? "✓  " : "    ") + Texts.t("Bypass EQ (Raw Flat)", "EQ Bypass (Ham Düz)")
            onTriggered: Mixer.setChannelEQOverride(strip.channelId, "bypass")
        }
        MenuSeparator {}
        // Before the user's presets, only when there are some (the presets go in before it, the
        // user's presets after it).
        MenuSeparator {
            objectName: "userPresetsSeparator"
            visible: Mixer.customPresets.count > 0
            height: visible ? implicitHeight : 0
        }
        Instantiator {
            model: Mixer.presets
            delegate: MenuItem {
                required property string presetKey
                required property string title
                visible: presetKey !== "flat"
                height: visible ? implicitHeight : 0
                text: (strip.eqChoice === "preset:" + presetKey ? "✓  " : "    ") + Texts.menuText(title)
                onTriggered: Mixer.setChannelEQOverride(strip.channelId, "preset:" + presetKey)
            }
            onObjectAdded: (index, object) => eqMenu.insertItem(3 + index, object)
            onObjectRemoved: (index, object) => eqMenu.removeItem(object)
        }
        Instantiator {
            model: Mixer.customPresets
            delegate: MenuItem {
                required property string presetId
                required property string name
                text: (strip.eqChoice === "custom:" + presetId ? "✓  " : "    ") + Texts.menuText(name)
                onTriggered: Mixer.setChannelEQOverride(strip.channelId, "custom:" + presetId)
            }
            onObjectAdded: (index, object) => eqMenu.addItem(object)
            onObjectRemoved: (index, object) => eqMenu.removeItem(object)
        }
    }

    FittingMenu {
        id: channelMenu
        objectName: "channelMenu"
        MenuItem {
            objectName: "lockItem"
            text: (strip.isLocked ? "✓  " : "    ") + Texts.t("Lock Level", "Seviyeyi Kilitle")
            onTriggered: Mixer.setChannelLocked(strip.channelId, !strip.isLocked)
        }
        MenuSeparator {}
        MenuItem {
            // The heading of the ceiling entries below.
            enabled: false
            text: Texts.t("Never Louder Than", "Ses Tavanı")
        }
        Instantiator {
            // -1: no ceiling; else a whole percentage.
            model: [-1, 50, 60, 70, 80, 90, 100]
            delegate: MenuItem {
                required property int modelData
                objectName: "ceilingItem_" + (modelData < 0 ? "off" : modelData)
                text: (strip.ceilingPercent === modelData ? "✓  " : "    ")
                      + (modelData < 0 ? Texts.t("No Ceiling", "Tavan Yok") : Texts.t(modelData + "%", "%" + modelData))
                onTriggered: Mixer.setChannelCeiling(strip.channelId, modelData < 0 ? -1 : modelData / 100)
            }
            onObjectAdded: (index, object) => channelMenu.insertItem(3 + index, object)
            onObjectRemoved: (index, object) => channelMenu.removeItem(object)
        }
    }

    FittingMenu {
        id: routeMenu
        objectName: "routeMenu"
        MenuItem {
            text: (!strip.hasOwnDevice ? "✓  " : "    ") + Texts.t("System Default", "Sistem Varsayılanı")
            onTriggered: Mixer.setChannelOutputDevice(strip.channelId, "")
        }
        MenuSeparator {}
        Instantiator {
            model: Mixer.outputDevices
            delegate: MenuItem {
                required property string uid
                required property string name
                text: (strip.outputDeviceUID === uid ? "✓  " : "    ") + Texts.menuText(name)
                onTriggered: Mixer.setChannelOutputDevice(strip.channelId, uid)
            }
            onObjectAdded: (index, object) => routeMenu.insertItem(2 + index, object)
            onObjectRemoved: (index, object) => routeMenu.removeItem(object)
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuonMixer

// The system-wide equaliser: switch, mono, curve, master meter, presets and the ten bands.
Item {
    id: tab
    objectName: "equalizerTab"
    property bool adding: false

    function commitCustomPreset() {
        const name = Mixer.trimmed(presetField.text)
        if (name.length === 0)
            return
        Mixer.saveCustomEQPreset(name)
        adding = false
        presetField.text = ""
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        Card {
            Layout.fillWidth: true
            implicitHeight: header.implicitHeight + 20
            ColumnLayout {
                id: header
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    FittedText {
                        id: eqTitle
                        objectName: "eqTitle"
                        // The status dot hangs off the title's end, with room kept for it: as an
                        // item of the row, one that appears while the tab is hidden would stay
                        // where the hidden row put it, over the title, once the tab is shown.
                        Layout.rightMargin: eqDot.visible ? 6 + eqDot.width : 0
                        text: Texts.t("10-Band Equalizer", "10-Bant Ekolayzer")
                        color: Theme.textPrimary
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        Rectangle {
                            id: eqDot
                            objectName: "eqActiveDot"
                            visible: Mixer.isMasterEQActive
                            anchors.left: parent.right
                            anchors.leftMargin: 6
                            anchors.verticalCenter: parent.verticalCenter
                            width: 6
                            height: 6
                            radius: 3
                            color: Theme.success
                        }
                    }
                    Item { Layout.fillWidth: true }
                    AbstractButton {
                        id: monoButton
                        objectName: "monoButton"
                        hoverEnabled: true
                        implicitWidth: monoText.implicitWidth + 13
                        implicitHeight: monoText.implicitHeight + 5
                        ToolTip.visible: hovered
                        ToolTip.text: Texts.t("System-wide Mono Downmix (great for single earbud or accessibility)",
                                              "Sistem geneli Mono Çıkış (tek kulaklık veya erişilebilirlik için ideal)")
                        ToolTip.delay: 500
                        onClicked: Mixer.setMonoOutputEnabled(!Mixer.monoOutputEnabled)
                        background: Rectangle {
                            radius: height / 2
                            color: Mixer.monoOutputEnabled ? Theme.alpha(Theme.accent, 0.18) : Theme.surface2
                            border.color: Mixer.monoOutputEnabled ? Theme.alpha(Theme.accent, 0.55) : Theme.borderSubtle
                            border.width: 0.7
                        }
                        contentItem: Text {
                            id: monoText
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            text: "MONO"
                            font.pixelSize: 9
                            font.bold: true
                            color: Mixer.monoOutputEnabled ? Theme.accent : Theme.textMuted
                        }
                    }
                    AbstractButton {
                        objectName: "flatButton"
                        visible: Mixer.hasNonFlatEQ
                        implicitWidth: flatText.implicitWidth
                        implicitHeight: flatText.implicitHeight
                        hoverEnabled: true
                        Accessible.name: ToolTip.text
                        ToolTip.visible: hovered
                        ToolTip.text: Texts.t("Reset every band to 0 dB (Flat)", "Tüm bantları 0 dB'ye sıfırla (Düz)")
                        ToolTip.delay: 500
                        onClicked: Mixer.applyEQPreset("flat")
                        contentItem: Text {
                            id: flatText
                            text: Texts.t("Flat", "Düz")
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: Theme.textSecondary
                        }
                        background: Item {}
                    }
                    ToggleSwitch {
                        objectName: "eqSwitch"
                        tip: Mixer.eqEnabled ? Texts.t("Equalizer on (click to turn off)", "Ekolayzer açık (kapatmak için tıklayın)")
                                             : Texts.t("Equalizer off (click to turn on)", "Ekolayzer kapalı (açmak için tıklayın)")
                        on: Mixer.eqEnabled
                        onToggledTo: wanted => Mixer.setEQEnabled(wanted)
                    }
                }
                ResponseCurve {
                    Layout.fillWidth: true
                    Layout.preferredHeight: 54
                    bands: Mixer.eqBands
                    eqEnabled: Mixer.eqEnabled
                }
                LevelBar {
                    Layout.fillWidth: true
                    barHeight: 4
                    showMetrics: true
                    progress: Mixer.levels.masterProgress
                    levelText: Mixer.levels.masterText
                }
                Flickable {
                    id: presetsRow
                    objectName: "presetsRow"
                    Layout.fillWidth: true
                    implicitHeight: pills.implicitHeight
                    contentWidth: pills.implicitWidth
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    flickableDirection: Flickable.HorizontalFlick
                    // More pills to the right: the edge fades and a chevron says so; a click on
                    // it (or a drag, or the wheel) brings them into view.
                    readonly property bool moreToTheRight: contentX + width < contentWidth - 1
                    WheelHandler {
                        orientation: Qt.Vertical
                        property: "contentX"
                        target: presetsRow
                        rotationScale: -0.5
                        enabled: presetsRow.contentWidth > presetsRow.width
                    }
                    onContentXChanged: {
                        const most = Math.max(0, contentWidth - width)
                        if (contentX < 0 || contentX > most)
                            contentX = Math.min(Math.max(contentX, 0), most)
                    }
                    Rectangle {
                        objectName: "presetsMoreIndicator"
                        parent: presetsRow
                        visible: presetsRow.moreToTheRight
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        width: 30
                        gradient: Gradient {
                            orientation: Gradient.Horizontal
                            GradientStop { position: 0.0; color: Theme.alpha(Theme.surface1, 0) }
                            GradientStop { position: 0.55; color: Theme.surface1 }
                        }
                        SymbolIcon {
                            anchors.right: parent.right
                            anchors.rightMargin: 2
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: "chevron.right"
                            size: 9
                            color: Theme.textSecondary
                        }
                        TapHandler {
                            onTapped: presetsRow.contentX = presetsRow.contentWidth - presetsRow.width
                        }
                    }
                    Row {
                        id: pills
                        spacing: 5
                        Repeater {
                            model: Mixer.presets
                            delegate: PresetPill {
                                required property string presetKey
                                required property string title
                                objectName: "presetPill_" + presetKey
                                label: title
                                active: Mixer.activeCustomPresetID.length === 0 && Mixer.activePreset === presetKey
                                onClicked: Mixer.applyEQPreset(presetKey)
                            }
                        }
                        Repeater {
                            model: Mixer.customPresets
                            delegate: Row {
                                required property string presetId
                                required property string name
                                spacing: 2
                                PresetPill {
                                    objectName: "customPresetPill_" + parent.name
                                    label: parent.name
                                    active: Mixer.activeCustomPresetID === parent.presetId
                                    onClicked: Mixer.applyCustomEQPreset(parent.presetId)
                                }
                                IconButton {
                                    anchors.verticalCenter: parent.verticalCenter
                                    diameter: 14
                                    fillColor: "transparent"
                                    symbol: "xmark"
                                    symbolSize: 7.5
                                    symbolColor: Theme.textMuted
                                    tip: Texts.t("Delete preset", "Önayarı sil")
                                    onClicked: Mixer.deleteCustomEQPreset(parent.presetId)
                                }
                            }
                        }
                        PresetPill {
                            objectName: "savePresetPill"
                            symbol: "plus"
                            label: Texts.t("Save", "Kaydet")
                            accentStyle: true
                            tip: Texts.t("Save current EQ curve as preset", "Mevcut EQ eğrisini önayar olarak kaydet")
                            onClicked: {
                                presetField.text = ""
                                tab.adding = !tab.adding
                            }
                        }
                    }
                }
                RowLayout {
                    visible: tab.adding
                    Layout.fillWidth: true
                    spacing: 6
                    TextField {
                        id: presetField
                        objectName: "presetNameField"
                        Layout.fillWidth: true
                        placeholderText: Texts.t("Preset name (e.g. Headphones Studio)", "Önayar adı (ör. Kulaklık Stüdyo)")
                        placeholderTextColor: Theme.textMuted
                        color: Theme.textPrimary
                        font.pixelSize: 12
                        background: Rectangle {
                            radius: 6
                            color: Theme.surface2
                            border.color: Theme.borderSubtle
                        }
                        onAccepted: tab.commitCustomPreset()
                    }
                    IconButton {
                        diameter: 22
                        symbol: "checkmark"
                        symbolColor: Theme.success
                        enabled: Mixer.trimmed(presetField.text).length > 0
                        opacity: enabled ? 1 : 0.4
                        onClicked: tab.commitCustomPreset()
                    }
                    IconButton {
                        diameter: 22
                        symbol: "xmark"
                        symbolColor: Theme.textMuted
                        onClicked: {
                            tab.adding = false
                            presetField.text = ""
                        }
                    }
                }
            }
        }

        Card {
            Layout.fillWidth: true
            Layout.fillHeight: true
            RowLayout {
                anchors.fill: parent
                anchors.topMargin: 6
                anchors.bottomMargin: 6
                spacing: 0
                Repeater {
                    model: Mixer.eqBandRows
                    delegate: ColumnLayout {
                        id: band
                        required property int bandId
                        required property real gainDB
                        required property string label
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        spacing: 5
                        Text {
                            objectName: "bandGain_" + band.bandId
                            Layout.alignment: Qt.AlignHCenter
                            text: (band.gainDB >= 0 ? "+" : "") + Math.round(band.gainDB).toFixed(0)
                            color: Math.abs(band.gainDB) > 0.1 ? Theme.accent : Theme.textMuted
                            font.pixelSize: 9
                            font.weight: Font.Medium
                            font.family: "monospace"
                            MouseArea {
                                id: bandResetArea
                                anchors.fill: parent
                                hoverEnabled: true
                                onDoubleClicked: Mixer.updateEQBand(band.bandId, 0)
                            }
                            ToolTip.visible: bandResetArea.containsMouse
                            ToolTip.delay: 500
                            ToolTip.text: Texts.t("Double-click to reset to 0 dB", "0 dB'ye sıfırlamak için çift tıklayın")
                        }
                        ThemedSlider {
                            objectName: "bandSlider_" + band.bandId
                            Layout.alignment: Qt.AlignHCenter
                            Layout.fillHeight: true
                            orientation: Qt.Vertical
                            implicitWidth: 22
                            from: -12
                            to: 12
                            stepSize: 0.5
                            snapMode: Slider.SnapAlways
                            enabled: Mixer.eqEnabled
                            shown: band.gainDB
                            onUserMoved: v => Mixer.updateEQBand(band.bandId, v)
                            background: Rectangle {
                                x: (parent.width - width) / 2
                                width: 4
                                height: parent.availableHeight
                                y: parent.topPadding
                                radius: 2
                                color: Theme.surface2
                                opacity: parent.enabled ? 1 : 0.5
                                Rectangle {
                                    width: parent.width
                                    radius: 2
                                    color: Theme.accent
                                    opacity: parent.parent.enabled ? 1 : 0.4
                                    readonly property real mid: parent.height / 2
                                    readonly property real pos: (1 - parent.parent.visualPosition) * parent.height
                                    y: Math.min(mid, parent.height - pos)
                                    height: Math.abs(parent.height - pos - mid)
                                }
                            }
                            handle: Rectangle {
                                x: parent.leftPadding + (parent.availableWidth - width) / 2
                                y: parent.topPadding + parent.visualPosition * (parent.availableHeight - height)
                                width: 13
                                height: 13
                                radius: 6.5
                                color: parent.enabled ? "white" : Theme.textMuted
                            }
                        }
                        Text {
                            Layout.alignment: Qt.AlignHCenter
                            text: band.label
                            color: Theme.textSecondary
                            font.pixelSize: 10
                            font.weight: Font.Medium
                        }
                    }
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QuonMixer

// One browser tab under its browser: icon with status dot, title (click: bring the tab to the
// front), EQ / BOOST chips, reset, percentage, mute; the volume slider; the level line.
Rectangle {
    id: row
    required property string tabId
    required property string title
    required property string domain
    required property bool isMuted
    required property bool isAudible
    required property real volume
    required property real maxVolume
    required property bool isCaptured
    required property real levelProgress
    required property string levelText
    required property string favIconURL
    required property real rmsLevel
    required property bool isModified

    objectName: "tabRow_" + tabId
    implicitHeight: column.implicitHeight + 12
    radius: 8
    color: Theme.surface1
    border.color: Theme.borderSubtle
    border.width: 0.6

    // Only addresses that cannot reach into the machine or its network: a favicon from the web
    // over https, or one the extension sent inline.
    readonly property bool favIconUsable: /^(https:\/\/|data:image\/)/i.test(favIconURL)

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 6
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Item {
                implicitWidth: 16
                implicitHeight: 16
                Image {
                    id: favicon
                    width: 15
                    height: 15
                    visible: status === Image.Ready
                    source: row.favIconUsable ? row.favIconURL : ""
                    asynchronous: true
                    fillMode: Image.PreserveAspectFit
                    smooth: true
                    sourceSize: Qt.size(30, 30)
                }
                SymbolIcon {
                    visible: favicon.status !== Image.Ready
                    anchors.centerIn: favicon
                    symbol: row.isAudible ? "waveform" : "globe"
                    size: 10
                    color: Theme.textSecondary
                }
                Rectangle {
                    x: 16 - width + 1.5
                    y: 16 - height + 1.5
                    width: 5
                    height: 5
                    radius: 2.5
                    color: row.isMuted ? Theme.danger : (row.isAudible ? Theme.success : Theme.alpha(Theme.textMuted, 0.7))
                    border.color: Qt.rgba(0, 0, 0, 0.7)
                    border.width: 0.8
                }
            }
            AbstractButton {
                objectName: "tabTitle_" + row.tabId
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.minimumWidth: 0
                implicitHeight: titleRow.implicitHeight
                hoverEnabled: true
                ToolTip.visible: hovered
                ToolTip.delay: 500
                ToolTip.text: (titleText.wholeTextTip.length > 0 ? titleText.wholeTextTip + "\n" : "")
                              + (row.domain.length > 0 ? row.domain + " · " + Texts.t("Click to focus tab", "Sekmeye gitmek için tıkla")
                                                       : Texts.t("Jump to tab", "Sekmeye git"))
                onClicked: Mixer.focusBrowserTab(row.tabId)
                background: Item {}
                contentItem: RowLayout {
                    id: titleRow
                    spacing: 4
                    FittedText {
                        id: titleText
                        ownTooltip: false
                        // As wide as the title while there is room (the filler after the chips
                        // takes only what is left), then elided with the title in the tooltip.
                        objectName: "tabTitleText_" + row.tabId
                        Layout.fillWidth: true
                        Layout.preferredWidth: implicitWidth
                        Layout.maximumWidth: implicitWidth
                        Layout.minimumWidth: 0
                        text: row.title
                        color: row.isMuted ? Theme.textMuted : Theme.textPrimary
                        font.pixelSize: 11
                        font.weight: Font.Medium
                    }
                    TabChip {
                        visible: row.isCaptured
                        label: "EQ"
                        tint: Theme.accent
                        fontSize: 9
                    }
                    TabChip {
                        visible: !row.isMuted && row.volume > 1.02
                        label: "BOOST"
                        tint: Theme.warning
                        fontSize: 8
                    }
                    Item { Layout.fillWidth: true; Layout.preferredWidth: 0 }
                }
            }
            IconButton {
                objectName: "tabReset_" + row.tabId
                visible: row.isMuted || Math.abs(row.volume - 1) > 0.015
                diameter: 16
                fillColor: "transparent"
                symbol: "arrow.counterclockwise"
                symbolSize: 9.5
                symbolColor: Theme.textMuted
                tip: Texts.t("Reset tab to 100%", "Sekmeyi %100 sıfırla")
                onClicked: Mixer.resetBrowserTab(row.tabId)
            }
            Text {
                objectName: "tabPercent_" + row.tabId
                Layout.preferredWidth: 34
                horizontalAlignment: Text.AlignRight
                text: row.isMuted ? "0%" : Math.round(row.volume * 100) + "%"
                color: row.isMuted ? Theme.danger : (row.volume > 1.05 ? Theme.warning : Theme.textSecondary)
                font.pixelSize: 10
                font.weight: Font.DemiBold
                font.family: "monospace"
                MouseArea {
                    id: percentArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onDoubleClicked: Mixer.setBrowserTabVolume(row.tabId, 1.0)
                }
                ToolTip.visible: percentArea.containsMouse
                ToolTip.delay: 500
                ToolTip.text: Texts.t("Double-click to reset to 100%", "%100'e sıfırlamak için çift tıklayın")
            }
            IconButton {
                objectName: "tabMute_" + row.tabId
                implicitWidth: 20
                implicitHeight: 18
                fillColor: "transparent"
                symbol: row.isMuted ? "speaker.slash.fill" : "speaker.wave.2"
                symbolColor: row.isMuted ? Theme.danger : Theme.textSecondary
                symbolSize: 10.5
                tip: row.isMuted ? Texts.t("Unmute tab", "Sekmenin sesini aç") : Texts.t("Mute tab", "Sekmeyi sustur")
                onClicked: Mixer.toggleBrowserTabMute(row.tabId)
            }
        }

        ThemedSlider {
            objectName: "tabSlider_" + row.tabId
            Layout.fillWidth: true
            from: 0
            to: Math.max(row.maxVolume, 0.01)
            shown: Math.min(row.volume, row.maxVolume)
            tint: row.isMuted ? Theme.danger : (row.volume > 1.02 ? Theme.warning : Theme.accent)
            onUserMoved: v => Mixer.setBrowserTabVolume(row.tabId, v)
        }

        LevelBar {
            visible: row.rmsLevel > 0.0005 || row.isCaptured
            Layout.fillWidth: true
            barHeight: 4
            showMetrics: true
            muted: row.isMuted
            progress: row.levelProgress
            levelText: row.levelText
        }
        Row {
            visible: !(row.rmsLevel > 0.0005 || row.isCaptured) && row.isAudible
            spacing: 5
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 4.5
                height: 4.5
                radius: 2.25
                color: row.isMuted ? Theme.danger : Theme.success
            }
            FittedText {
                anchors.verticalCenter: parent.verticalCenter
                text: row.isMuted ? Texts.t("Tab muted", "Sekme sessiz")
                                  : (row.domain.length > 0 ? row.domain : Texts.t("Playing", "Çalıyor"))
                color: row.isMuted ? Theme.alpha(Theme.danger, 0.85) : Theme.textMuted
                font.pixelSize: 9
                font.weight: Font.Medium
                width: Math.min(implicitWidth, column.width - 12)
            }
        }
    }
}

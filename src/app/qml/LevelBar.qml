import QtQuick
import QuonMixer

// A level bar: a track, a fill whose colour depends on the position along the bar (green, the
// accent, amber, red), and optionally a state icon and the level in decibels.
Item {
    id: bar
    property real progress: 0
    property string levelText: "—"
    property bool muted: false
    property real barHeight: 4
    property bool showMetrics: false
    readonly property bool active: progress > 0.001
    implicitHeight: Math.max(barHeight, showMetrics ? 13 : 0)

    Accessible.role: Accessible.ProgressBar
    Accessible.name: muted ? "Muted audio level" : "Audio level"
    Accessible.description: Math.round(progress * 100) + "%"

    SymbolIcon {
        id: stateIcon
        visible: bar.showMetrics
        anchors.verticalCenter: parent.verticalCenter
        symbol: bar.muted ? "speaker.slash" : "waveform"
        size: 10
        color: !bar.active ? Theme.textMuted : (bar.muted ? Theme.alpha(Theme.danger, 0.75) : Theme.success)
    }
    Rectangle {
        id: track
        anchors.left: bar.showMetrics ? stateIcon.right : parent.left
        anchors.leftMargin: bar.showMetrics ? 8 : 0
        anchors.right: bar.showMetrics ? readout.left : parent.right
        anchors.rightMargin: bar.showMetrics ? 8 : 0
        anchors.verticalCenter: parent.verticalCenter
        height: bar.barHeight
        radius: height / 2
        color: Theme.surface2
        border.color: Theme.borderSubtle
        border.width: 0.5
        Item {
            width: Math.max(0, track.width * bar.progress)
            height: parent.height
            clip: true
            opacity: bar.active ? 1 : 0
            Rectangle {
                width: track.width
                height: track.height
                radius: height / 2
                color: Theme.alpha(Theme.danger, 0.5)
                visible: bar.muted
            }
            Rectangle {
                width: track.width
                height: track.height
                radius: height / 2
                visible: !bar.muted
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0.0; color: Theme.success }
                    GradientStop { position: 0.62; color: Theme.accent }
                    GradientStop { position: 0.84; color: Theme.warning }
                    GradientStop { position: 1.0; color: Theme.danger }
                }
            }
        }
    }
    Text {
        id: readout
        visible: bar.showMetrics
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 38
        horizontalAlignment: Text.AlignRight
        text: bar.levelText
        font.pixelSize: 10
        font.weight: Font.Medium
        font.family: "monospace"
        color: !bar.active ? Theme.textMuted : (bar.muted ? Theme.alpha(Theme.danger, 0.8) : Theme.textSecondary)
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QuonMixer

// A slider in the design's colours. It reads `shown` and reports every move with moved(value);
// while the user holds it, the view model's answers do not pull it back. Once released it shows
// what the view model holds, so a move the view model refused (a locked channel) goes back.
Slider {
    id: slider
    property real shown: 0
    property color tint: Theme.accent
    property real grooveHeight: 4
    signal userMoved(real newValue)
    implicitHeight: 16
    padding: 0
    live: true
    value: shown
    onShownChanged: if (!pressed) value = shown
    onPressedChanged: if (!pressed) value = shown
    onMoved: userMoved(value)
    background: Rectangle {
        x: slider.leftPadding
        y: slider.topPadding + (slider.availableHeight - height) / 2
        width: slider.availableWidth
        height: slider.grooveHeight
        radius: height / 2
        color: Theme.surface2
        opacity: slider.enabled ? 1 : 0.5
        Rectangle {
            width: slider.visualPosition * parent.width
            height: parent.height
            radius: height / 2
            color: slider.tint
        }
    }
    handle: Rectangle {
        x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
        y: slider.topPadding + (slider.availableHeight - height) / 2
        width: 13
        height: 13
        radius: 6.5
        color: slider.enabled ? "white" : Theme.textMuted
        border.color: Qt.rgba(0, 0, 0, 0.25)
    }
}

import QtQuick
import QuonMixer

// The design's glass card: surface1 with a subtle border.
Rectangle {
    radius: 10
    color: Theme.surface1
    border.color: Theme.borderSubtle
    border.width: 0.75
}

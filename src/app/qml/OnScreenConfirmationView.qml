import QtQuick
import QuonMixer

// What OnScreenConfirmationWindow shows: the symbol and the text of the mixer's confirmation, and
// for a volume its level as a bar. The window sizes itself to this card.
Item {
    id: root
    objectName: "confirmationView"
    width: 300
    height: card.height
    LayoutMirroring.enabled: Texts.rightToLeft
    LayoutMirroring.childrenInherit: true

    Rectangle {
        id: card
        width: parent.width
        height: content.implicitHeight + 26
        radius: 14
        color: Qt.rgba(0.08, 0.03, 0.09, 0.9)
        border.color: Theme.borderSubtle
        border.width: 1
        Column {
            id: content
            x: 16
            y: 13
            width: parent.width - 32
            spacing: 10
            Row {
                width: parent.width
                spacing: 10
                SymbolIcon {
                    id: symbol
                    objectName: "confirmationSymbol"
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: Mixer.confirmationSymbol
                    color: "white"
                    size: 20
                }
                Text {
                    objectName: "confirmationText"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - symbol.width - parent.spacing
                    text: Mixer.confirmationText
                    color: "white"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    elide: Text.ElideRight
                }
            }
            Rectangle {
                objectName: "confirmationLevelBar"
                visible: Mixer.confirmationLevel >= 0
                width: parent.width
                height: 5
                radius: height / 2
                color: Theme.surface2
                Rectangle {
                    objectName: "confirmationLevelFill"
                    width: parent.width * Math.max(0, Math.min(1, Mixer.confirmationLevel))
                    height: parent.height
                    radius: parent.radius
                    color: Theme.accent
                }
            }
        }
    }
}

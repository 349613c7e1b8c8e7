import QtQuick

// A design symbol drawn in one colour (see SymbolImageProvider).
Image {
    id: icon
    property string symbol
    property color color: "white"
    property real size: 12
    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * 2), Math.ceil(size * 2))
    smooth: true
    fillMode: Image.PreserveAspectFit
    source: symbol.length > 0 ? "image://symbol/" + symbol + "/" + String(color).substring(1) : ""
}

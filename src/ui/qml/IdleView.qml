import QtQuick

// The idle view: the background and the "powered by" logo at the bottom right, sized to the whole
// screen. Over the screen the background is stretched; inside a partition a stored background is
// drawn centred at its own size, scaled down (proportions kept) only when it is larger than the
// partition, and the built-in one stays stretched.
Item {
    id: idle

    required property QtObject screen
    property real screenWidth: width
    property real screenHeight: height
    property bool inPartition: false

    readonly property bool centred: idle.inPartition && !idle.screen.idleBackgroundBuiltIn

    Image {
        anchors.centerIn: parent
        width: idle.centred ? Math.min(implicitWidth, parent.width) : parent.width
        height: idle.centred ? Math.min(implicitHeight, parent.height) : parent.height
        source: idle.screen.idleBackground
        fillMode: idle.centred ? Image.PreserveAspectFit : Image.Stretch
        asynchronous: true
    }

    Image {
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 10
        width: idle.screenWidth * 0.2
        height: idle.screenHeight * 0.15
        source: "qrc:/qt/qml/Talvo/assets/images/powered_talvo.png"
        fillMode: Image.PreserveAspectFit
        asynchronous: true
    }
}

import QtQuick

// The idle view: the background stretched over the area, and the "powered by" logo at the
// bottom right, sized to the whole screen.
Item {
    id: idle

    required property QtObject screen
    property real screenWidth: width
    property real screenHeight: height

    Image {
        anchors.fill: parent
        source: idle.screen.idleBackground
        fillMode: Image.Stretch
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

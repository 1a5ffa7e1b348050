import QtQuick

// The start screen: the splash picture and the device identity, for the few seconds before the
// frame decides where the device goes.
Rectangle {
    id: splash

    required property QtObject frame

    color: "white"

    Image {
        anchors.centerIn: parent
        width: splash.width
        height: splash.height * 0.9
        source: "../assets/images/splash_tv.png"
        fillMode: Image.PreserveAspectCrop
        clip: true
    }

    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 12
        text: splash.frame.identityLine
        textFormat: Text.PlainText
        font.family: "Montserrat"
        font.weight: Font.Medium
        font.pixelSize: Math.max(1, splash.width * 0.015)
        color: "#1a1a1a"
    }
}

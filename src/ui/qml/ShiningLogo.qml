import QtQuick

// The logo with a band of light that keeps moving across it: grey while the device waits, in the
// brand colours once it is activated.
Item {
    id: logo

    property bool activated: false

    clip: true

    Image {
        anchors.fill: parent
        source: "../assets/images/talvo_logo2.png"
        fillMode: Image.PreserveAspectCrop
    }

    Rectangle {
        anchors.fill: parent
        color: logo.activated ? "#0f6e6a" : "#9e9e9e"
        opacity: 0.18
    }

    Rectangle {
        id: band
        width: logo.width * 0.25
        height: logo.height * 2
        y: -logo.height / 2
        rotation: 20
        opacity: 0.55
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: "transparent" }
            GradientStop { position: 0.5; color: logo.activated ? "#2fbf71" : "#e0e0e0" }
            GradientStop { position: 1.0; color: "transparent" }
        }
        NumberAnimation on x {
            from: -band.width
            to: logo.width
            duration: 2200
            loops: Animation.Infinite
        }
    }
}

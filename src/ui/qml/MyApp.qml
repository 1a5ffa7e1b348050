import QtQuick

// The app frame: shows the screen of the current route, alone.
Item {
    id: app

    required property QtObject frame
    required property QtObject playback

    anchors.fill: parent

    Loader {
        id: screen
        anchors.fill: parent
        sourceComponent: {
            switch (app.frame.route) {
            case "SPLASH":
                return splashScreen
            case "UUID_VALIDATION":
                return activationPage
            case "VIDEO_PLAYER":
                return partitionScreen
            }
            return null
        }
    }

    Component {
        id: splashScreen
        SplashScreenView { frame: app.frame }
    }
    Component {
        id: activationPage
        UuidValidationPage { frame: app.frame }
    }
    Component {
        id: partitionScreen
        PartitionScreen { screen: app.playback }
    }
}

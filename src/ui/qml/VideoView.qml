import QtQuick
import QtMultimedia

// One partition's video: plays the showing's file once and reports what it sees.
Item {
    id: root

    required property QtObject view

    VideoOutput {
        id: videoOut
        visible: root.view.mode === "video"
        anchors.centerIn: parent
        readonly property bool turned: root.view.rotation % 180 !== 0
        width: turned ? parent.height : parent.width
        height: turned ? parent.width : parent.height
        rotation: root.view.rotation
        fillMode: VideoOutput.PreserveAspectFit
    }

    MediaPlayer {
        id: player
        videoOutput: videoOut
        audioOutput: AudioOutput {
            volume: root.view.volume
        }
        property var showing: 0
        property bool reported: false

        // Each showing starts the file afresh; any other mode releases the player.
        function begin() {
            stop()
            showing = root.view.showingId
            reported = false
            if (root.view.mode === "video") {
                source = root.view.source
                play()
            } else {
                source = ""
            }
        }

        onDurationChanged: {
            if (!reported && player.duration > 0 && root.view.mode === "video") {
                reported = true
                root.view.reportVideoOpened(showing, player.duration)
            }
        }
        onErrorOccurred: {
            if (root.view.mode === "video")
                root.view.reportVideoFailed(showing)
        }
        onMediaStatusChanged: {
            if (root.view.mode !== "video")
                return
            if (mediaStatus === MediaPlayer.EndOfMedia)
                root.view.reportVideoEnded(showing)
            else if (mediaStatus === MediaPlayer.InvalidMedia)
                root.view.reportVideoFailed(showing)
        }
    }

    Connections {
        target: root.view
        function onChanged() { player.begin() }
    }
    Component.onCompleted: player.begin()
}

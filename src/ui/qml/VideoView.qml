import QtQuick
import QtMultimedia

// One partition's videos. Each showing gets a player of its own, over the one before: the
// picture before (the last frame of the previous video) stays until the new one has painted its
// first frame, so that a switch never shows an empty partition, and each player reports only
// for its own showing.
Item {
    id: root

    required property QtObject view
    // A video has painted a frame since the videos began (until then the picture before stays).
    property bool hasFrame: false
    property Item current: null

    // A box without a sound device plays its videos silent.
    MediaDevices {
        id: devices
    }

    component Slot: Item {
        id: slot
        anchors.fill: parent
        property var showing: 0
        property bool hasFrame: false
        property bool reported: false
        property bool startWhenLoaded: false
        visible: hasFrame

        function begin(showingId, source) {
            showing = showingId
            reported = false
            hasFrame = false
            // Told to play before the media has loaded, a backend may stay on a black picture:
            // play once it has.
            startWhenLoaded = true
            // Its frames are counted for this showing.
            root.view.watchVideoSink(showingId, output.videoSink)
            player.source = source
            if (player.mediaStatus === MediaPlayer.LoadedMedia) {
                startWhenLoaded = false
                player.play()
            }
        }
        function release() {
            startWhenLoaded = false
            hasFrame = false
            showing = 0
            player.stop()
            player.source = ""
        }
        function hold() {
            // The last frame stays on screen while the next item loads.
            startWhenLoaded = false
            player.pause()
        }
        readonly property bool mine: showing !== 0 && showing === root.view.showingId
                                     && root.view.mode === "video"

        VideoOutput {
            id: output
            anchors.centerIn: parent
            readonly property bool turned: root.view.rotation % 180 !== 0
            width: turned ? parent.height : parent.width
            height: turned ? parent.width : parent.height
            rotation: root.view.rotation
            fillMode: VideoOutput.PreserveAspectFit
        }
        AudioOutput {
            id: sound
            volume: root.view.volume
        }
        MediaPlayer {
            id: player
            videoOutput: output
            audioOutput: devices.audioOutputs.length > 0 ? sound : null
            onDurationChanged: {
                if (slot.mine && !slot.reported && player.duration > 0) {
                    slot.reported = true
                    root.view.reportVideoOpened(slot.showing, player.duration)
                }
            }
            // Playing past its start, the video has painted: the players below can go. (The
            // sink's first frames after a start may be empty ones.)
            onPositionChanged: {
                if (slot.hasFrame || player.position <= 0
                        || player.playbackState !== MediaPlayer.PlayingState)
                    return
                slot.hasFrame = true
                root.hasFrame = true
                for (let i = 0; i < root.children.length; ++i) {
                    const other = root.children[i]
                    if (other !== slot && other.release !== undefined) {
                        other.release()
                        other.destroy()
                    }
                }
            }
            onErrorOccurred: {
                if (slot.mine)
                    root.view.reportVideoError(slot.showing, player.errorString)
            }
            onMetaDataChanged: {
                if (!slot.mine)
                    return
                const rate = Number(player.metaData.value(MediaMetaData.VideoFrameRate))
                if (rate > 0)
                    root.view.reportVideoFrameRate(slot.showing, rate)
            }
            onMediaStatusChanged: {
                if (!slot.mine)
                    return
                if (mediaStatus === MediaPlayer.LoadedMedia && slot.startWhenLoaded) {
                    slot.startWhenLoaded = false
                    play()
                } else if (mediaStatus === MediaPlayer.EndOfMedia) {
                    root.view.reportVideoEnded(slot.showing)
                } else if (mediaStatus === MediaPlayer.InvalidMedia) {
                    root.view.reportVideoFailed(slot.showing)
                }
            }
        }
    }

    Component {
        id: slotComponent
        Slot {}
    }
    property int started: 0

    function begin() {
        if (root.view.mode !== "video") {
            if (root.current !== null)
                root.current.hold()
            return
        }
        if (root.current !== null && root.current.showing === root.view.showingId)
            return
        if (root.current !== null) {
            if (root.current.hasFrame) {
                root.current.hold()
            } else {
                // It never painted (it failed, or the item changed first): it goes, with any
                // of its signals still on their way.
                root.current.release()
                root.current.destroy()
            }
        }
        // A new player for each showing; the one below keeps its last frame until this one
        // paints.
        root.started += 1
        root.current = slotComponent.createObject(root, {z: root.started})
        root.current.begin(root.view.showingId, root.view.source)
    }

    Connections {
        target: root.view
        // Later in the turn: signals of a player still being delivered belong to the showing
        // that just ended.
        function onChanged() { Qt.callLater(root.begin) }
    }
    Component.onCompleted: root.begin()
}

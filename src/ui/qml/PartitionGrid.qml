import QtQuick

// The partition screen's drawing: the content layer (the partitions of the layout, or the idle
// view), the offline badge and the download overlay, all inside one item that screenshots take.
Item {
    id: root

    required property QtObject screen

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    Item {
        id: stack
        anchors.fill: parent
        Component.onCompleted: root.screen.setCaptureItem(stack)

        Rectangle {
            anchors.fill: parent
            color: "black"
        }

        IdleView {
            anchors.fill: parent
            visible: root.screen.idle
            screen: root.screen
            screenWidth: root.width
            screenHeight: root.height
        }

        // One item per partition, kept through changes of the layout and of the screen's size
        // (only its place changes), so that the item it shows runs on undisturbed.
        Repeater {
            model: root.screen.partitions
            delegate: Item {
                id: partition
                required property QtObject view
                required property real cellX
                required property real cellY
                required property real cellWidth
                required property real cellHeight
                required property int order
                x: cellX
                y: cellY
                z: order
                width: cellWidth
                height: cellHeight
                clip: true

                // The idle view: the partition's list is empty, or its picture cannot be loaded.
                IdleView {
                    anchors.fill: parent
                    visible: partition.view.mode === "idle" || partition.pictureFailed
                    inPartition: true
                    screen: root.screen
                    screenWidth: root.width
                    screenHeight: root.height
                }

                // The picture stays on screen while the next item gets ready: an image until
                // the next image or the video after it can paint, a video until the image after
                // it has loaded, so that a switch never shows an empty partition. Two pictures
                // take turns: the next loads behind the one on screen and takes its place once
                // it is ready.
                readonly property bool videoShowing: partition.view.mode === "video"
                readonly property bool videoReady: videoLoader.item !== null
                                                   && videoLoader.item.hasFrame
                readonly property bool pictureShown: partition.view.mode === "image"
                                                     || (partition.videoShowing
                                                         && !partition.videoReady)
                // The picture in front is the one the view asks for (loaded, or failed to). A
                // binding, not a flag set in a handler: bindings on the view's change may run
                // before the handler does.
                readonly property bool pictureCurrent: partition.frontPicture.source.toString()
                                                       === partition.view.source.toString()
                                                       && (partition.frontPicture.status
                                                           === Image.Ready
                                                           || partition.frontPicture.status
                                                           === Image.Error)
                readonly property bool pictureFailed: partition.view.mode === "image"
                                                      && partition.pictureCurrent
                                                      && partition.frontPicture.status
                                                      === Image.Error
                property bool videoWasLast: false
                property bool picturePending: false
                property Item frontPicture: pictureA
                property Item backPicture: pictureB

                function showImage() {
                    const v = partition.view
                    const f = partition.frontPicture
                    if (f.source === v.source && f.fit === v.fit && f.turn === v.rotation
                            && f.templateImage === v.templateImage && f.status === Image.Ready) {
                        partition.picturePending = false
                        return  // the same picture again (a restart): it stays
                    }
                    const b = partition.backPicture
                    b.fit = v.fit
                    b.turn = v.rotation
                    b.templateImage = v.templateImage
                    b.source = v.source
                    partition.picturePending = true
                    if (b.status === Image.Ready || b.status === Image.Error)
                        partition.swapPictures()
                }
                function swapPictures() {
                    const f = partition.frontPicture
                    partition.frontPicture = partition.backPicture
                    partition.backPicture = f
                    partition.picturePending = false
                    partition.videoWasLast = false
                }

                Connections {
                    target: partition.view
                    function onChanged() {
                        if (partition.view.mode === "video") {
                            partition.videoWasLast = true
                        } else if (partition.view.mode === "image") {
                            partition.showImage()
                        } else {
                            partition.videoWasLast = false
                        }
                    }
                }
                Component.onCompleted: {
                    if (partition.view.mode === "image")
                        partition.showImage()
                }

                component Picture: Image {
                    id: shown
                    required property Item holder
                    property string fit: "contain"
                    property int turn: 0
                    property bool templateImage: false
                    readonly property bool front: holder.frontPicture === shown
                    visible: front && holder.pictureShown && status === Image.Ready
                    anchors.centerIn: parent
                    readonly property bool turned: turn % 180 !== 0
                    readonly property real across: turned ? parent.height : parent.width
                    readonly property real down: turned ? parent.width : parent.height
                    readonly property bool sized: implicitWidth > 0 && implicitHeight > 0
                    // Full width: the height follows the picture's proportions, and what
                    // overflows the partition is cut off.
                    readonly property bool fitWidth: fit === "fitWidth" && sized
                    readonly property real boxWidth: templateImage ? 1920 : across
                    readonly property real boxHeight: templateImage
                            ? 1080 : (fitWidth ? across * implicitHeight / implicitWidth : down)
                    // Contain and cover keep the proportions; the overflow of cover is cut off
                    // by the partition.
                    readonly property bool proportional: sized && fit !== "stretch"
                                                         && fit !== "fitWidth"
                    readonly property real fitScale: !proportional ? 1
                            : (fit === "cover"
                               ? Math.max(boxWidth / implicitWidth, boxHeight / implicitHeight)
                               : Math.min(boxWidth / implicitWidth, boxHeight / implicitHeight))
                    width: proportional ? implicitWidth * fitScale : boxWidth
                    height: proportional ? implicitHeight * fitScale : boxHeight
                    scale: templateImage ? Math.min(parent.width / 1920, parent.height / 1080) : 1
                    rotation: turn
                    asynchronous: true
                    // Kept in the content pictures' own cache (bounded), not in QML's.
                    cache: false
                    // Always stretched over the size worked out above, from the picture as
                    // decoded (decoded ahead once, whatever the fit).
                    fillMode: Image.Stretch
                    onStatusChanged: {
                        if (!front && holder.picturePending
                                && (status === Image.Ready || status === Image.Error))
                            holder.swapPictures()
                    }
                }
                Picture {
                    id: pictureA
                    holder: partition
                }
                Picture {
                    id: pictureB
                    holder: partition
                }

                // The next image, decoded ahead into the content pictures' cache.
                Image {
                    visible: false
                    source: partition.view.preloadSource
                    asynchronous: true
                    cache: false
                }

                // The web view or PDF view of a web or PDF showing: a new one for every
                // showing, so nothing of a page stays for the next. The web view is loaded by
                // name, so the web engine loads with the first web showing, not with the screen.
                Repeater {
                    model: partition.view.webHost ? [partition.view.webHost] : []
                    delegate: Loader {
                        required property QtObject modelData
                        width: partition.width
                        height: partition.height
                        Component.onCompleted: setSource("WebContentView.qml", {
                                                             "host": modelData
                                                         })
                    }
                }
                Repeater {
                    model: partition.view.pdfHost ? [partition.view.pdfHost] : []
                    delegate: PdfContentView {
                        required property QtObject modelData
                        width: partition.width
                        height: partition.height
                        host: modelData
                    }
                }

                // The media stack is loaded only while a video shows (or until the image after
                // it has loaded).
                Loader {
                    id: videoLoader
                    anchors.fill: parent
                    active: partition.videoShowing
                            || (partition.videoWasLast && partition.view.mode === "image"
                                && !partition.pictureCurrent)
                    sourceComponent: VideoView {
                        view: partition.view
                    }
                }
            }
        }

        // The offline badge.
        Rectangle {
            visible: !root.screen.online
            x: 10
            y: 10
            width: 120
            height: 50
            radius: 30
            color: Qt.rgba(1, 0, 0, 0.6)
            Row {
                anchors.centerIn: parent
                spacing: 6
                Rectangle {
                    // A globe: a circle with a meridian and the equator.
                    width: 20
                    height: 20
                    radius: 10
                    color: "transparent"
                    border.color: "white"
                    border.width: 2
                    anchors.verticalCenter: parent.verticalCenter
                    Rectangle {
                        anchors.centerIn: parent
                        width: 8
                        height: 20
                        radius: 4
                        color: "transparent"
                        border.color: "white"
                        border.width: 1.5
                    }
                    Rectangle {
                        anchors.centerIn: parent
                        width: 20
                        height: 1.5
                        color: "white"
                    }
                }
                Text {
                    text: "Offline"
                    color: "white"
                    font.family: "Montserrat"
                    font.pixelSize: 20
                    font.weight: 600
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }

        // The download overlay.
        Text {
            x: 10
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 10
            color: "cyan"
            // File names come from the backend: never read as markup.
            textFormat: Text.PlainText
            visible: root.screen.downloads !== null
            text: root.screen.downloads
                  ? root.screen.downloads.downloadStatusText + " \n"
                    + root.screen.downloads.downloadProgressText + "\n"
                    + root.screen.downloads.downloadSpeedText
                  : ""
        }
    }

    onWidthChanged: root.screen.setScreenSize(width, height, Screen.devicePixelRatio)
    onHeightChanged: root.screen.setScreenSize(width, height, Screen.devicePixelRatio)
    Component.onCompleted: root.screen.setScreenSize(width, height, Screen.devicePixelRatio)
}

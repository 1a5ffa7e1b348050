import QtQuick
import QtQuick.Controls

// The PDF view of one PDF showing: the rendered page, centred at its own size (scaled down only
// when larger than the partition), or a progress indicator until the first page is ready. The
// partition's size goes to the host, which renders pages no larger than they are drawn.
Item {
    id: root

    required property QtObject host

    function reportViewport() {
        root.host.setViewport(root.width, root.height, Screen.devicePixelRatio)
    }
    onWidthChanged: reportViewport()
    onHeightChanged: reportViewport()
    Component.onCompleted: reportViewport()

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    Image {
        id: page
        anchors.centerIn: parent
        source: root.host.pageSource
        // Read straight from the rendered pages: the previous page stays until this one is in.
        asynchronous: false
        cache: false
        // The size the host rendered it for (its pixels are that times the pixel ratio); a
        // partition made smaller since scales it down.
        width: root.host.pageSize.width
        height: root.host.pageSize.height
        fillMode: Image.Stretch
        scale: width > 0 && height > 0 ? Math.min(1, root.width / width, root.height / height) : 1
        visible: status === Image.Ready
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: page.status !== Image.Ready
        running: visible
    }
}

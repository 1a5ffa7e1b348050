import QtQuick
import QtQuick.Controls

// The PDF view of one PDF showing: the rendered page, centred at its own size (scaled down only
// when larger than the partition), or a progress indicator until the first page is ready.
Item {
    id: root

    required property QtObject host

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
        scale: implicitWidth > 0 && implicitHeight > 0
               ? Math.min(1, root.width / implicitWidth, root.height / implicitHeight) : 1
        visible: status === Image.Ready
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: page.status !== Image.Ready
        running: visible
    }
}

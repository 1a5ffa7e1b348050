import QtQuick

// The playback screen: starts the controller (once per process) and draws the partitions.
PartitionGrid {
    Component.onCompleted: screen.start()
}

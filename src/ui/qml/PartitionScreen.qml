import QtQuick

// The playback screen. Black until the partition layout is shown here.
Rectangle {
    color: "black"
}

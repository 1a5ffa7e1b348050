import QtQuick

// The player's one window. Black until the screens take over.
Window {
    id: root
    color: "black"
    title: "Talvo Player"
    visible: false
}

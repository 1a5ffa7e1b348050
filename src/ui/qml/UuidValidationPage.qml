import QtQuick
import QtQuick.Window

// The activation page: the identity as a QR code and as text while the device waits, a success
// state once the backend has activated it. The layout follows the screen's shape.
Rectangle {
    id: page

    required property QtObject frame
    readonly property real w: width
    readonly property real h: height
    readonly property string layoutMode: frame.layoutMode(width, height, Screen.devicePixelRatio)
    readonly property bool activated: frame.isActivated
    readonly property string uuid: frame.deviceUuid
    readonly property string qrSource: uuid === "" ? "" : "image://qrcode/" + encodeURIComponent(uuid)

    color: "white"

    // Layout "normal": a column of two parts, 3 to 4.
    Column {
        visible: page.layoutMode === "normal"
        anchors.fill: parent

        Item {
            width: page.w
            height: page.h * 3 / 7

            Column {
                anchors.centerIn: parent
                spacing: page.h * 0.02

                ShiningLogo {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: page.w * 0.35
                    height: page.h * 0.15
                    activated: page.activated
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    horizontalAlignment: Text.AlignHCenter
                    text: page.activated
                          ? "Talvo Player Activated"
                          : "To activate this device, Scan the QR code below \nلتنشيط هذا الجهاز، قم بمسح رمز الاستجابة السريعة أدناه."
                    font.family: "Montserrat"
                    font.weight: Font.DemiBold
                    font.pixelSize: Math.max(1, page.w * (page.activated ? 0.023 : 0.021))
                    color: "#1a1a1a"
                }
            }
        }

        Item {
            width: page.w
            height: page.h * 4 / 7

            Column {
                visible: !page.activated
                anchors.centerIn: parent
                spacing: page.h * 0.015

                Image {
                    objectName: "qrCode"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: page.h * 0.45
                    height: page.h * 0.45
                    sourceSize: Qt.size(width, height)
                    source: page.qrSource
                    fillMode: Image.Pad
                    smooth: false
                    cache: false
                }
                Rectangle {
                    width: page.w - 2 * 45
                    height: uuidText.implicitHeight * 1.4
                    color: "white"
                    Text {
                        id: uuidText
                        anchors.centerIn: parent
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        text: page.uuid
                        textFormat: Text.PlainText
                        font.family: "Montserrat"
                        font.weight: Font.Bold
                        font.pixelSize: Math.max(1, page.w * 0.02)
                        color: "#1a1a1a"
                    }
                }
            }

            Column {
                visible: page.activated
                anchors.centerIn: parent
                spacing: page.h * 0.02

                AnimatedImage {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: page.w * 0.45
                    height: page.h * 0.3
                    source: page.activated ? "../assets/images/success_image.gif" : ""
                    fillMode: Image.PreserveAspectCrop
                    playing: page.activated
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "Device Activated Successfully!!"
                    font.family: "Montserrat"
                    font.weight: Font.DemiBold
                    font.pixelSize: Math.max(1, page.w * 0.024)
                    color: "#2e9e4f"
                }
            }
        }
    }

    // Layout "flat", waiting: a row of three parts, 8 to 1 to 5.
    Row {
        visible: page.layoutMode === "flat" && !page.activated
        anchors.fill: parent

        Item {
            width: page.w * 8 / 14
            height: page.h

            Row {
                anchors.fill: parent

                Item {
                    width: parent.width / 3
                    height: parent.height
                    Image {
                        objectName: "qrCodeFlat"
                        anchors.centerIn: parent
                        width: Math.min(page.w * 0.25, parent.width)
                        height: page.h * 0.25
                        sourceSize: Qt.size(height, height)
                        source: page.qrSource
                        fillMode: Image.Pad
                        smooth: false
                        cache: false
                    }
                }
                Item {
                    width: parent.width * 2 / 3
                    height: parent.height
                    Text {
                        anchors.centerIn: parent
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        text: "Scan this QR code. \nقم بمسح رمز الاستجابة السريعة هذا."
                        font.family: "Montserrat"
                        font.weight: Font.DemiBold
                        font.pixelSize: Math.max(1, page.w * 0.015)
                        color: "#1a1a1a"
                    }
                }
            }
        }

        Item {
            width: page.w * 1 / 14
            height: page.h
            Text {
                anchors.centerIn: parent
                text: "Or"
                font.family: "Montserrat"
                font.weight: Font.DemiBold
                font.pixelSize: Math.max(1, page.w * 0.018)
                color: "#1a1a1a"
            }
        }

        Item {
            width: page.w * 5 / 14
            height: page.h
            Column {
                anchors.centerIn: parent
                width: parent.width
                spacing: page.h * 0.02
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: "Enter the Device ID to Activate • أدخل معرف الجهاز للتنشيط"
                    font.family: "Montserrat"
                    font.weight: Font.DemiBold
                    font.pixelSize: Math.max(1, page.w * 0.009)
                    color: "#1a1a1a"
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                    text: page.uuid
                    textFormat: Text.PlainText
                    font.family: "Montserrat"
                    font.weight: Font.Bold
                    font.pixelSize: Math.max(1, page.w * 0.015)
                    color: "#1a1a1a"
                }
            }
        }
    }

    // Layout "flat", activated.
    Item {
        visible: page.layoutMode === "flat" && page.activated
        anchors.centerIn: parent
        width: page.w * 0.6
        height: page.h * 0.4

        Row {
            anchors.centerIn: parent
            spacing: page.w * 0.02
            AnimatedImage {
                anchors.verticalCenter: parent.verticalCenter
                width: page.w * 0.16
                height: page.h * 0.3
                source: page.activated ? "../assets/images/success_image.gif" : ""
                fillMode: Image.PreserveAspectFit
                playing: page.activated
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Device Activated Successfully!!"
                font.family: "Montserrat"
                font.weight: Font.DemiBold
                font.pixelSize: Math.max(1, page.h * 0.05)
                color: "#2e9e4f"
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtWebEngine

// The web view of one web showing: carries out what its host asks (loads, scripts, cache) and
// reports back (documents shown, loads ended, page messages, permission requests). The host
// decides what shows: a progress indicator, the page or an error text, with the notice bar and the
// permission dialog. Nobody is at the screen: whatever a page asks of a person is answered as
// cancelled here, and reported to the host.
Item {
    id: root

    required property QtObject host

    WebEngineView {
        id: web
        anchors.fill: parent
        visible: root.host.state === "page"
        smooth: false
        profile: root.host.sharedProfile(root)
        backgroundColor: "white"
        settings.javascriptCanOpenWindows: false
        settings.localContentCanAccessFileUrls: false
        settings.localContentCanAccessRemoteUrls: false
        settings.pluginsEnabled: false
        settings.playbackRequiresUserGesture: false
        settings.fullScreenSupportEnabled: true
        settings.showScrollBars: false
        settings.errorPageEnabled: false

        onLoadingChanged: function (info) {
            if (info.status === WebEngineView.LoadSucceededStatus)
                root.host.reportLoadEnded(info.url, true)
            else if (info.status === WebEngineView.LoadFailedStatus)
                root.host.reportLoadEnded(info.url, false)
        }
        onJavaScriptConsoleMessage: function (level, message, lineNumber, sourceID) {
            root.host.reportConsoleMessage(message)
        }
        onFeaturePermissionRequested: function (securityOrigin, feature) {
            root.host.requestPermission(securityOrigin, feature)
        }
        onJavaScriptDialogRequested: function (request) {
            request.accepted = true
            if (request.type === JavaScriptDialogRequest.DialogTypeBeforeUnload) {
                // The page may always be left: nothing holds the view.
                request.dialogAccept()
                return
            }
            request.dialogReject()
            const kinds = ["alert", "confirm", "prompt"]
            root.host.reportRefused("a JavaScript " + (kinds[request.type] || "dialog"))
        }
        onAuthenticationDialogRequested: function (request) {
            request.accepted = true
            request.dialogReject()
            root.host.reportRefused("a log-in")
        }
        onCertificateError: function (error) {
            error.rejectCertificate()
            root.host.reportRefused("acceptance of a certificate that is not trusted")
        }
        onSelectClientCertificate: function (selection) {
            selection.selectNone()
            root.host.reportRefused("a client certificate")
        }
        onFileDialogRequested: function (request) {
            request.accepted = true
            request.dialogReject()
            root.host.reportRefused("a file")
        }
        onColorDialogRequested: function (request) {
            request.accepted = true
            request.dialogReject()
            root.host.reportRefused("a colour")
        }
        onContextMenuRequested: function (request) {
            request.accepted = true
        }
        onTooltipRequested: function (request) {
            request.accepted = true
        }
        onRegisterProtocolHandlerRequested: function (request) {
            request.reject()
        }
        onFileSystemAccessRequested: function (request) {
            request.reject()
        }
        // No window ever opens: a pop-up request is left unanswered, which refuses it.
        onNewWindowRequested: function (request) {}
        onFullScreenRequested: function (request) {
            request.accept()
        }
        // The page's process died (out of memory, a crash): the host's screen decides what follows.
        onRenderProcessTerminated: function (terminationStatus, exitCode) {
            root.host.reportRendererEnded(terminationStatus, exitCode)
        }

        Component.onCompleted: {
            // Each document reports itself to the host once it is being shown; pages written
            // for a host message channel reach the host through the console.
            const script = WebEngine.script()
            script.name = "hostMessages"
            script.sourceCode = root.host.documentScript()
            script.injectionPoint = WebEngineScript.DocumentCreation
            script.worldId = WebEngineScript.MainWorld
            web.userScripts.insert(script)
            root.host.reportViewReady()
        }
    }

    Connections {
        target: root.host
        function onLoadRequested(url) {
            web.url = url
        }
        function onScriptRequested(script) {
            web.runJavaScript(script)
        }
        function onClearCacheRequested() {
            web.profile.clearHttpCache()
        }
        function onPermissionAnswered(origin, feature, granted) {
            web.grantFeaturePermission(origin, feature, granted)
        }
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: root.host.state === "loading"
        running: visible
    }

    Text {
        anchors.centerIn: parent
        visible: root.host.state === "error"
        text: root.host.errorText
        textFormat: Text.PlainText
        color: "white"
        font.pixelSize: 18
    }

    // The notice bar.
    Rectangle {
        visible: root.host.notice !== ""
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: noticeText.implicitHeight + 28
        color: "#323232"
        Text {
            id: noticeText
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            width: parent.width - 32
            text: root.host.notice
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: 16
            wrapMode: Text.Wrap
        }
    }

    // The permission dialog: it closes by itself, denying, when nobody answers.
    Rectangle {
        visible: root.host.promptOpen
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 420)
        height: promptColumn.implicitHeight + 40
        radius: 8
        color: "white"
        Column {
            id: promptColumn
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 16
            Text {
                width: parent.width
                text: root.host.promptTitle
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                wrapMode: Text.Wrap
            }
            Text {
                width: parent.width
                text: root.host.promptText
                textFormat: Text.PlainText
                font.pixelSize: 16
                wrapMode: Text.Wrap
            }
            Row {
                anchors.right: parent.right
                spacing: 12
                Button {
                    text: "Deny"
                    onClicked: root.host.answerPrompt(false)
                }
                Button {
                    text: "Allow"
                    onClicked: root.host.answerPrompt(true)
                }
            }
        }
    }
}

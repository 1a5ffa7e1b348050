// talvo-player: parses the command line, runs the start sequence and hands over to the screens.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCursor>
#include <QDir>
#include <QLockFile>
#include <QPointer>
#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>

#include "core/playback/video_decoding_monitor.h"
#include "core/runtime/clock.h"
#include "core/runtime/jitter.h"
#include "core/runtime/logging.h"
#include "core/runtime/proxy.h"
#include "core/runtime/timer_factory.h"
#include "core/startup/command_line.h"
#include "core/startup/paths.h"
#include "core/startup/player_config.h"
#include "core/startup/service_status.h"
#include "core/startup/start_sequence.h"
#include "core/telemetry/activity_log.h"
#include "platform/service_notifier.h"
#include "platform/video_decoding.h"
#include "ui/app_fonts.h"
#include "ui/app_frame.h"
#include "ui/display_keep_awake.h"
#include "ui/guarded_application.h"
#include "ui/image_providers.h"
#include "ui/partition_screen.h"
#include "ui/screen_follower.h"
#include "ui/web_engine_setup.h"

namespace {
constexpr int kUsageError = 2;
constexpr int kAlreadyRunning = 3;
constexpr int kFirstFrameWaitMs = 2000;
constexpr int kMemoryTrimMs = 30000;

int g_stopSocket[2] = {-1, -1};

// SIGTERM and SIGINT end the event loop normally, so pending settings reach the disk.
void onStopSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_stopSocket[0], &byte, 1);
}

void printLine(FILE* stream, const QString& text) {
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fputc('\n', stream);
}
}  // namespace

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const talvo::CommandLine commandLine = talvo::parseCommandLine(arguments);
    if (!commandLine.error.isEmpty()) {
        printLine(stderr, commandLine.error);
        printLine(stderr, commandLine.helpText);
        return kUsageError;
    }
    if (commandLine.help) {
        printLine(stdout, commandLine.helpText);
        return 0;
    }
    if (commandLine.version) {
        printLine(stdout, talvo::versionLine());
        return 0;
    }

    talvo::PlayerConfig config;
    try {
        config = talvo::loadPlayerConfig(commandLine.configPath);
    } catch (const talvo::ConfigError& error) {
        printLine(stderr, QString::fromUtf8(error.what()));
        return kUsageError;
    }
    talvo::logging::registerSecret(config.mqttPassword);
    talvo::logging::registerSecret(config.app.elasticLogPassword);
    talvo::logging::installRedactingHandler();
    // Which version runs (after an update, or its rollback, the journal says so).
    qCInfo(lcStartup).noquote() << talvo::versionLine() << "starting";
    // One proxy setting for every HTTPS client of the process, the web views included.
    const talvo::proxy::Settings proxySettings =
        talvo::proxy::fromConfiguration(config.proxyUrl, QProcessEnvironment::systemEnvironment());
    talvo::proxy::install(proxySettings);
    // Retries and periodic cycles of this screen out of step with the rest of its fleet.
    talvo::Jitter::process().setPercent(config.retryJitterPercent);
    talvo::Paths::setDataDir(commandLine.dataDir.isEmpty() ? config.dataDir : commandLine.dataDir);

    // One player per data folder: two would fight over the database, settings and downloads. The
    // lock names its owner's process, so one left by a crash is taken over.
    QLockFile instanceLock(QDir(talvo::Paths::dataDir()).filePath(QStringLiteral("player.lock")));
    instanceLock.setStaleLockTime(0);
    if (!instanceLock.tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString app;
        instanceLock.getLockInfo(&pid, &host, &app);
        printLine(stderr, QStringLiteral("talvo-player: another player (process %1) already runs "
                                         "on the data folder %2")
                              .arg(pid)
                              .arg(talvo::Paths::dataDir()));
        return kAlreadyRunning;
    }

    // Video through ffmpeg: with the web engine in the same process, the GStreamer backend
    // leaves videos black. An explicit choice in the environment stays.
    if (qEnvironmentVariableIsEmpty("QT_MEDIA_BACKEND")) {
        qputenv("QT_MEDIA_BACKEND", "ffmpeg");
    }

    // Web views share the window's graphics context: set up before the application object.
    talvo::WebEngineSetup::prepareEnvironment(talvo::proxy::chromiumFlags(proxySettings));

    // 1. The toolkit's binding exists before any window or platform call.
    talvo::GuardedApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("talvo-player"));

    // The service manager hears of start-up, of what is on screen, and (from this thread's event
    // loop) that the player still responds.
    talvo::QtTimerFactory timers;
    const std::unique_ptr<talvo::ServiceNotifier> serviceNotifier = talvo::makeServiceNotifier();
    talvo::ServiceStatus serviceStatus(*serviceNotifier, timers);
    serviceStatus.startWatchdog();

    // 2. The window, full screen unless asked for a normal one.
    QQmlApplicationEngine engine;
    talvo::addImageProviders(engine);
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Talvo/qml/Main.qml")));
    auto* window = engine.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (window == nullptr) {
        printLine(stderr, QStringLiteral("talvo-player: the user interface failed to load"));
        return 1;
    }
    if (commandLine.windowed) {
        window->resize(1280, 720);
        window->show();
    } else {
        // No title bar or frame: on Wayland the toolkit would draw them itself (a kiosk
        // compositor draws none), and on X11 a window manager might.
        window->setFlag(Qt::FramelessWindowHint);
        // Without a window manager nobody sizes a full-screen window: give it the screen first.
        window->setGeometry(window->screen()->geometry());
        // Black from the moment it appears, before its first frame is rendered.
        talvo::setBlackWindowBackground(window);
        window->showFullScreen();
        // A screen that comes back in another mode keeps the window over all of it. On X11
        // without a window manager the window follows by itself; on Wayland the compositor sizes
        // a full-screen window to its output (a client cannot place its window there).
        if (QGuiApplication::platformName() == QLatin1String("xcb")) {
            new talvo::ScreenFollower(window);
        }
        // An unattended screen: no pointer over the content.
        app.setOverrideCursor(QCursor(Qt::BlankCursor));
    }

    std::unique_ptr<QSocketNotifier> stopNotifier;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_stopSocket) == 0) {
        stopNotifier = std::make_unique<QSocketNotifier>(g_stopSocket[1], QSocketNotifier::Read);
        QObject::connect(stopNotifier.get(), &QSocketNotifier::activated, &app,
                         &QCoreApplication::quit);
        std::signal(SIGTERM, onStopSignal);
        std::signal(SIGINT, onStopSignal);
    }

    // 3 to 8, once the window has put its first (black) frame on the screen, so the screen turns
    // black at once and the steps' work comes after. A failing step leaves the window as it is;
    // the error has been reported.
    std::unique_ptr<talvo::DisplayKeepAwake> keepAwake;
    talvo::SystemClock clock;
    // How the videos are decoded, for the journal and the status line (it outlives the screens).
    talvo::VideoDecodingMonitor videoMonitor(talvo::VideoDecodingMonitor::Services{
        &clock, &timers,
        [] {
            return talvo::VideoDecodingMonitor::hardwareKindFromModules(talvo::loadedLibraries());
        },
        [] { talvo::disableHardwareVideoDecoding(); },
        [&](const QString& decoding) { serviceStatus.setVideoDecoding(decoding); }});
    std::unique_ptr<talvo::ActivityLog> activityLog;
    std::unique_ptr<talvo::AppFrame> frame;
    // Made once; it makes a new controller each time the playback screen is entered.
    std::unique_ptr<talvo::PartitionScreen> partitionScreen;
    QPointer<QQuickItem> appItem;
    talvo::StartSequence startSequence;
    bool startRequested = false;
    // `drawn`: the window has shown a frame (else it is not drawn, its screen off or hidden).
    const auto startPlayer = [&](bool drawn) {
        if (std::exchange(startRequested, true)) {
            return;
        }
        if (!commandLine.windowed) {
            // The display never sleeps while the player runs.
            keepAwake = std::make_unique<talvo::DisplayKeepAwake>();
        }
        startSequence.run(config, [&] {
            // The screens take over here: the app frame and its first route.
            talvo::AppFonts::load();
            activityLog = std::make_unique<talvo::ActivityLog>(
                talvo::ElasticClient::Settings{config.app.elasticUrl, config.app.elasticLogUserName,
                                               config.app.elasticLogPassword},
                talvo::ActivityLog::Services{&clock, &timers, {}});
            frame = std::make_unique<talvo::AppFrame>(talvo::AppFrame::Services{
                &clock, &timers, activityLog.get(), QUrl(config.connectivityProbeUrl)});
            partitionScreen =
                std::make_unique<talvo::PartitionScreen>(talvo::PartitionScreen::Services{
                    &clock, &timers, activityLog.get(), &config, &videoMonitor});
            QObject::connect(partitionScreen.get(), &talvo::PartitionScreen::goToSplashRequested,
                             frame.get(), [&frame] { frame->goTo(QStringLiteral("SPLASH")); });
            QObject::connect(frame.get(), &talvo::AppFrame::routeChanged, frame.get(),
                             [&] { serviceStatus.setRoute(frame->route()); });
            QObject::connect(partitionScreen.get(), &talvo::PartitionScreen::layoutChanged,
                             partitionScreen.get(),
                             [&] { serviceStatus.setSchedule(partitionScreen->scheduleName()); });
            QObject::connect(partitionScreen.get(), &talvo::PartitionScreen::onlineChanged,
                             partitionScreen.get(),
                             [&] { serviceStatus.setOnline(partitionScreen->online()); });
            QQmlComponent component(&engine,
                                    QUrl(QStringLiteral("qrc:/qt/qml/Talvo/qml/MyApp.qml")));
            // Creating from a component that failed to load crashes inside Qt: check first.
            if (component.isError()) {
                throw std::runtime_error("the app frame failed to load: " +
                                         component.errorString().toStdString());
            }
            auto* myApp = qobject_cast<QQuickItem*>(component.createWithInitialProperties(
                {{QStringLiteral("frame"), QVariant::fromValue<QObject*>(frame.get())},
                 {QStringLiteral("playback"),
                  QVariant::fromValue<QObject*>(partitionScreen.get())}}));
            if (myApp == nullptr) {
                throw std::runtime_error("the app frame failed to load: " +
                                         component.errorString().toStdString());
            }
            myApp->setParent(window);
            appItem = myApp;
            myApp->setParentItem(window->contentItem());
            frame->start();
            // Ready once the screens have put their first frame on the screen: a version whose
            // start fails never is, and the service manager (and the update's rollback) see it.
            if (drawn) {
                QObject::connect(
                    window, &QQuickWindow::frameSwapped, &app, [&] { serviceStatus.ready(); },
                    static_cast<Qt::ConnectionType>(Qt::QueuedConnection |
                                                    Qt::SingleShotConnection));
            } else {
                qCInfo(lcStartup) << "ready without a first frame: the window is not drawn";
                serviceStatus.ready();
            }
        });
    };
    // The first swap is announced on the render thread; the start runs on this one.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [] { qCInfo(lcStartup) << "first frame shown"; },
        static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::SingleShotConnection));
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app, [&] { startPlayer(true); },
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    // A window that is never drawn (its screen off or hidden) does not hold the player back.
    QTimer::singleShot(kFirstFrameWaitMs, &app, [&] { startPlayer(false); });

    // Decoded pictures and video frames are large and short-lived, and the threads that make them
    // allocate from heaps of their own; the space they free stays with the process unless it is
    // handed back. Without this the player's memory creeps up over the first hour.
    QTimer memoryTrim;
    memoryTrim.setInterval(kMemoryTrimMs);
    QObject::connect(&memoryTrim, &QTimer::timeout, &app, [] { malloc_trim(0); });
    memoryTrim.start();
    const int status = app.exec();
    delete appItem.data();  // the screens go before the frame they read
    return status;
}

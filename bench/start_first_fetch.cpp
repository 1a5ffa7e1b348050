// Time from the controller's start to the first schedule request that reaches the backend, while
// the backend takes the device report and never answers it. The backend is the development
// backend (tools/devbackend) as a process of its own; the controller runs its real start sequence
// (database, connectivity check, listener, device and storage reports, fetch), without the broker
// session. The connectivity monitor counts the device offline at first (its name lookup fails, as
// on a network with its own name servers), so the only fetch is the start sequence's own.
//
//   bench_start_first_fetch --devbackend BIN --material DIR [--runs N]
//
// DIR is what `tools/devbackend/make-demo-content --only tls DIR` makes.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>

#include "core/playback/content_display_view_model.h"
#include "core/runtime/clock.h"
#include "core/runtime/timer_factory.h"
#include "core/runtime/tls.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/paths.h"
#include "platform/connectivity_notifier.h"
#include "silent_screen.h"

namespace {

class NoLink final : public talvo::ConnectivityNotifier {
  public:
    QStringList connectionKinds() const override { return {QStringLiteral("none")}; }
};

QString option(const QStringList& args, const QString& name) {
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args[at + 1] : QString();
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(2);
    }
    return true;
}

bool recorded(const QString& record, const QByteArray& what) {
    QFile file(record);
    return file.open(QIODevice::ReadOnly) && file.readAll().contains(what);
}

// One run; gives the milliseconds to the first schedule request, or -1.
qint64 run(const QString& devbackend, const QString& material) {
    QTemporaryDir dir;
    QFile scenario(dir.filePath(QStringLiteral("scenario.json")));
    scenario.open(QIODevice::WriteOnly);
    scenario.write(R"({"faults":[{"endpoint":"devices/deviceInfo/","hang":true}]})");
    scenario.close();
    const QString record = dir.filePath(QStringLiteral("record.jsonl"));
    const QString portFile = dir.filePath(QStringLiteral("port"));
    QProcess backend;
    backend.start(devbackend, {"--scenario", scenario.fileName(), "--cert",
                               material + "/tls/server.pem", "--key", material + "/tls/server.key",
                               "--port-file", portFile, "--record", record});
    if (!waitFor([&] { return QFile::exists(portFile); }, 20000)) {
        return -1;
    }
    QFile portText(portFile);
    portText.open(QIODevice::ReadOnly);
    const QString origin = QStringLiteral("https://localhost:%1").arg(portText.readAll().trimmed());

    talvo::Paths::setDataDir(dir.filePath(QStringLiteral("data")));
    talvo::CacheHelper::init();
    talvo::CacheHelper::setString(QStringLiteral("id"), QStringLiteral("bench-device"));
    talvo::tls::setExtraCaFile(material + "/tls/ca.pem");
    talvo::AppConfig::create({.baseUrl = origin + "/player/v1/",
                              .cmsUrl = origin + "/cms/v1/",
                              .elasticUrl = origin,
                              .elasticActivityIndex = "player-app-activity-logs-v2"});

    talvo::SystemClock clock;
    talvo::QtTimerFactory timers;
    talvo::FetchLocalScheduleIsolateManager runner(clock, timers);
    NoLink notifier;
    const talvo::ScreenOperations screen = silentScreen();
    talvo::ContentDisplayServices services;
    services.runner = &runner;
    services.start.checkInternetConnectivity = [](std::function<void(bool)> done) { done(true); };
    services.start.notifier = &notifier;
    services.start.displayMetrics = [] { return talvo::DisplayMetrics{1920, 1080, 1}; };
    services.start.steps.startMqtt = [] {};

    QElapsedTimer elapsed;
    elapsed.start();
    qint64 firstFetchMs = -1;
    {
        talvo::ContentDisplayViewModel controller(screen, services);
        controller.initFunction();
        if (waitFor([&] { return recorded(record, "content-layouts"); }, 300000)) {
            firstFetchMs = elapsed.elapsed();
        }
    }
    talvo::CacheHelper::close();
    backend.terminate();
    backend.waitForFinished(10000);
    return firstFetchMs;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString devbackend = option(args, QStringLiteral("--devbackend"));
    const QString material = option(args, QStringLiteral("--material"));
    if (devbackend.isEmpty() || material.isEmpty()) {
        std::fprintf(stderr,
                     "usage: bench_start_first_fetch --devbackend BIN --material DIR [--runs N]\n");
        return 2;
    }
    const int runs = std::max(1, option(args, QStringLiteral("--runs")).toInt());
    for (int i = 0; i < runs; ++i) {
        const qint64 ms = run(devbackend, material);
        std::printf("run %d: first schedule request %lld ms after the start\n", i + 1,
                    static_cast<long long>(ms));
        std::fflush(stdout);
    }
    return 0;
}

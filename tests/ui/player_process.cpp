#include "player_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QPixmap>
#include <QProcessEnvironment>
#include <QScreen>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "support/process_group.h"
#include "support/qt_test_app.h"

namespace talvo::test {

QGuiApplication& guiApp() {
    static int argc = 1;
    static char name[] = "talvo-ui-tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "xcb");
    static QGuiApplication app(argc, argv);
    return app;
}

QImage grabScreen() {
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

QImage waitForScreen(const std::function<bool(const QImage&)>& holds, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    QImage screen = grabScreen();
    while (!holds(screen) && clock.elapsed() < timeoutMs) {
        waitFor([] { return false; }, 200);
        screen = grabScreen();
    }
    return screen;
}

bool near(const QColor& a, const QColor& b, int tolerance) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

bool writeUnreachableBackendConfig(const QString& path) {
    const nlohmann::json config{{"baseUrl", "https://127.0.0.1:9/player/v1/"},
                                {"cmsUrl", "https://127.0.0.1:9/cms/v1/"},
                                {"elasticUrl", "https://127.0.0.1:9"},
                                {"connectivityProbeUrl", "https://127.0.0.1:9/probe"},
                                {"connectivityProbeHost", "localhost"}};
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(QByteArray::fromStdString(config.dump())) > 0;
}

PlayerProcess::~PlayerProcess() {
    stop(10000);
}

bool PlayerProcess::start(const QString& configFile, const QString& dataDir,
                          const QProcessEnvironment& extraEnvironment,
                          const QStringList& extraArguments) {
    stop(10000);  // never two at once, nor one left behind unwaited
    m_process = std::make_unique<QProcess>();
    bindToThisProcess(*m_process);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // In a sanitizer build the whole app's exit leak check is left out here: a system plugin
    // unloaded at exit leaves two small allocations that the checker cannot attribute or
    // suppress. Address and undefined-behaviour checks stay on; leaks of our own code are
    // checked by the unit and integration tests. The web engine's own library (not instrumented)
    // frees some of its objects with a size other than the one they were made with, which the
    // checker takes for a fault of ours when a web view goes: that one check is left out too.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    const QString playerChecks = QStringLiteral("detect_leaks=0:new_delete_type_mismatch=0");
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               asan.isEmpty() ? playerChecks : asan + QLatin1Char(':') + playerChecks);
    env.insert(extraEnvironment);
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(m_process.get(), &QProcess::readyRead, m_process.get(),
                     [this] { m_output += QString::fromLocal8Bit(m_process->readAll()); });
    m_process->start(
        QStringLiteral(TALVO_BINARY_DIR "/src/app/talvo-player"),
        QStringList{QStringLiteral("--config"), configFile, QStringLiteral("--data-dir"), dataDir} +
            extraArguments);
    if (!m_process->waitForStarted(10000)) {
        return false;
    }
    m_pid = m_process->processId();
    return true;
}

bool PlayerProcess::waitForOutput(const QString& text, int timeoutMs) {
    waitFor([&] { return m_output.contains(text) || !running(); }, timeoutMs);
    return m_output.contains(text);
}

int PlayerProcess::stop(int timeoutMs) {
    if (!m_process) {
        return -1;
    }
    int code = -1;
    if (running()) {
        m_process->terminate();
        if (!m_process->waitForFinished(timeoutMs)) {
            m_process->kill();
            m_process->waitForFinished(30000);
        }
    }
    if (m_process->state() == QProcess::NotRunning) {
        m_output += QString::fromLocal8Bit(m_process->readAll());
        if (m_process->exitStatus() == QProcess::NormalExit) {
            code = m_process->exitCode();
        }
    }
    // Helpers it started (the web engine's) go with it.
    killProcessGroup(std::exchange(m_pid, 0));
    return code;
}

bool PlayerProcess::running() const {
    return m_process && m_process->state() != QProcess::NotRunning;
}

qint64 PlayerProcess::pid() const {
    return m_process ? m_process->processId() : 0;
}

std::vector<qint64> PlayerProcess::webRenderers() const {
    struct Proc {
        qint64 parent = 0;
        bool engine = false;
    };
    QMap<qint64, Proc> all;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        if (!number) {
            continue;
        }
        QFile stat(QStringLiteral("/proc/%1/stat").arg(id));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(id));
        if (!stat.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly)) {
            continue;  // gone meanwhile
        }
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        const QByteArray program = cmdline.readAll().split('\0').value(0);
        all.insert(id, {fields.value(1).toLongLong(),
                        QFileInfo(QString::fromLocal8Bit(program)).fileName() ==
                            QLatin1String("QtWebEngineProcess")});
    }
    const auto descends = [&](qint64 id) {
        for (int depth = 0; id > 1 && depth < 64; ++depth) {
            id = all.value(id).parent;
            if (id == m_pid) {
                return true;
            }
        }
        return false;
    };
    std::vector<qint64> renderers;
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        if (m_pid != 0 && it->engine && all.value(it->parent).engine && descends(it.key())) {
            renderers.push_back(it.key());
        }
    }
    return renderers;
}

}  // namespace talvo::test

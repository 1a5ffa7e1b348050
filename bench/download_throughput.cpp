// Throughput and memory of a content download: the same large file fetched from the development
// backend over HTTPS on loopback by the player's download manager and by curl, alternately in
// one run, each written to disk. Prints the best and median rates of each, their ratio, and the
// player's peak memory for two file sizes (the peak must not grow with the size: the body is
// streamed to disk, never held).
//
// Two figures per client, each timed from the start of the request (connection, handshake and,
// for the player, its transfer thread included):
// - durable: until the file is on disk. The player flushes the file to disk (fsync) before it
//   moves it into place; curl does not, so its file is flushed by this program right after curl
//   has ended, and that time is added to curl's.
// - transfer: until the last byte is in the file (the page cache): curl's process time; for the
//   player the moment of its last progress report, which comes before the flush.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVO_BUILD_UI=OFF
//         -DTALVO_BUILD_TESTS=OFF -DTALVO_BUILD_TOOLS=ON -DTALVO_BUILD_BENCH=ON
//   cmake --build build-bench --target bench_download_throughput talvo-devbackend -j2
//   build-bench/bench/bench_download_throughput [--size-mib 200] [--small-mib 20] [--rounds 3]
//
// Needs `curl` and `openssl` on the PATH; finds talvo-devbackend beside the bench folder (or give
// --backend PATH).

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "core/backend/content_folder.h"
#include "core/backend/download_manager.h"
#include "core/runtime/tls.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"

namespace {

QTextStream& out() {
    static QTextStream stream(stdout);
    return stream;
}

[[noreturn]] void die(const QString& why) {
    out() << "error: " << why << Qt::endl;
    std::exit(1);
}

void run(const QString& program, const QStringList& args) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForFinished(600'000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        die(program + " " + args.join(' ') + " failed: " + QString::fromUtf8(process.readAll()));
    }
}

// Kilobytes on a line of /proc/self/status ("VmHWM:", "VmRSS:").
qint64 statusKiB(const char* key) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(static_cast<qsizetype>(qstrlen(key)))
                .trimmed()
                .split(' ')
                .value(0)
                .toLongLong();
        }
    }
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
void resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) {
        refs.write("5");
    }
}

void writeFile(const QString& path, qint64 bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        die("cannot write " + path);
    }
    std::mt19937_64 random(42);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (qint64 written = 0; written < bytes;) {
        auto* words = reinterpret_cast<quint64*>(chunk.data());
        for (qsizetype i = 0; i < chunk.size() / 8; ++i) {
            words[i] = random();
        }
        const qint64 n = std::min<qint64>(chunk.size(), bytes - written);
        file.write(chunk.constData(), n);
        written += n;
    }
}

struct Backend {
    QProcess process;
    int port = 0;
};

void startBackend(Backend& backend, const QString& program, const QDir& work) {
    QFile scenario(work.filePath("scenario.json"));
    if (!scenario.open(QIODevice::WriteOnly)) {
        die("cannot write the scenario");
    }
    scenario.write("{}");
    scenario.close();
    const QString portFile = work.filePath("port");
    backend.process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    backend.process.start(
        program, {"--scenario", scenario.fileName(), "--cert", work.filePath("server.pem"), "--key",
                  work.filePath("server.key"), "--files", work.filePath("files"), "--port", "0",
                  "--port-file", portFile, "--record", work.filePath("record.jsonl")});
    if (!backend.process.waitForStarted(10'000)) {
        die("cannot start " + program);
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20'000) {
        QFile file(portFile);
        if (file.open(QIODevice::ReadOnly)) {
            backend.port = file.readAll().trimmed().toInt();
            if (backend.port > 0) {
                return;
            }
        }
        backend.process.waitForFinished(50);
        if (backend.process.state() == QProcess::NotRunning) {
            die("the backend ended at start");
        }
    }
    die("the backend did not tell its port");
}

struct Sample {
    double seconds = 0;          // until the file is on disk
    double transferSeconds = 0;  // until its last byte was written
    qint64 peakKiB = 0;
    qint64 rssBeforeKiB = 0;
};

double secondsOf(const QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e9;
}

Sample curlOnce(const QString& url, const QString& caFile, const QString& target) {
    QFile::remove(target);
    QElapsedTimer timer;
    timer.start();
    run("curl", {"-sS", "--fail", "--cacert", caFile, "-o", target, url});
    Sample s;
    s.transferSeconds = secondsOf(timer);
    // As durable as the player's file: flushed to disk before it counts as stored.
    const int fd = ::open(QFile::encodeName(target).constData(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) {
        die("cannot flush " + target);
    }
    ::close(fd);
    s.seconds = secondsOf(timer);
    return s;
}

Sample playerOnce(talvo::DownloadManager& manager, const QString& url, qint64 size) {
    talvo::ContentModel row;
    row.contentId = "bench";
    row.fileName = "big.bin";
    row.fileFormat = "VIDEO";
    row.fileSize = QString::number(size);
    row.signedUrl = url;
    QFile::remove(talvo::ContentFolder::localPath(row.fileName));
    Sample s;
    s.rssBeforeKiB = statusKiB("VmRSS:");
    resetPeak();
    bool ok = false;
    // A real event loop: processEvents() with a time limit polls without sleeping and would
    // take a core from the download it measures.
    QEventLoop loop;
    QElapsedTimer timer;
    // The last progress report changes the texts as the last byte is written; the progress text
    // is cleared when the file is on disk and in place (before the manager's 100 ms pause,
    // which is not transfer time).
    const auto onText = [&] {
        if (!manager.downloadProgressText().isEmpty()) {
            s.transferSeconds = secondsOf(timer);
        } else if (s.transferSeconds > 0 && s.seconds == 0) {
            s.seconds = secondsOf(timer);
        }
    };
    const QMetaObject::Connection progressWatch =
        QObject::connect(&manager, &talvo::DownloadManager::downloadProgressTextChanged, onText);
    const QMetaObject::Connection speedWatch =
        QObject::connect(&manager, &talvo::DownloadManager::downloadSpeedTextChanged, onText);
    timer.start();
    manager.downloadFile(row, [&](bool fetched) {
        ok = fetched;
        loop.quit();
    });
    loop.exec();
    QObject::disconnect(progressWatch);
    QObject::disconnect(speedWatch);
    s.peakKiB = statusKiB("VmHWM:");
    if (!ok || QFileInfo(talvo::ContentFolder::localPath(row.fileName)).size() != size) {
        die("the player's download failed");
    }
    if (s.seconds <= 0 || s.transferSeconds <= 0) {
        die("the player's download ended without its progress texts");
    }
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    qint64 sizeMiB = 200;
    qint64 smallMiB = 20;
    int rounds = 3;
    QString backendProgram = QDir(QCoreApplication::applicationDirPath())
                                 .filePath("../tools/devbackend/talvo-devbackend");
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--size-mib") {
            sizeMiB = args[i + 1].toLongLong();
        } else if (args[i] == "--small-mib") {
            smallMiB = args[i + 1].toLongLong();
        } else if (args[i] == "--rounds") {
            rounds = std::max(1, args[i + 1].toInt());
        } else if (args[i] == "--backend") {
            backendProgram = args[i + 1];
        } else {
            die("unknown option " + args[i]);
        }
    }

    QTemporaryDir temp;
    const QDir work(temp.path());
    work.mkpath("files");
    run("openssl",
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days",
         "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
         "-keyout", work.filePath("server.key"), "-out", work.filePath("server.pem")});
    const qint64 size = sizeMiB * 1024 * 1024;
    const qint64 smallSize = smallMiB * 1024 * 1024;
    writeFile(work.filePath("files/big.bin"), size);
    writeFile(work.filePath("files/small.bin"), smallSize);

    Backend backend;
    startBackend(backend, backendProgram, work);
    const QString origin = QStringLiteral("https://localhost:%1").arg(backend.port);

    talvo::Paths::setDataDir(work.filePath("data"));
    talvo::tls::setExtraCaFile(work.filePath("server.pem"));
    talvo::LocalDataBase db;
    db.initializeDatabase();
    talvo::DownloadManager::Services services;
    services.localDb = &db;
    talvo::DownloadManager manager(services);

    // Warm-up of both clients (TLS session set-up, page cache of the served file).
    curlOnce(origin + "/files/small.bin", work.filePath("server.pem"), work.filePath("curl.bin"));
    playerOnce(manager, origin + "/files/small.bin", smallSize);

    std::vector<double> curlRates;
    std::vector<double> playerRates;
    std::vector<double> curlTransferRates;
    std::vector<double> playerTransferRates;
    qint64 peakBig = 0;
    qint64 rssBefore = 0;
    const double mib = static_cast<double>(size) / (1024.0 * 1024.0);
    for (int round = 0; round < rounds; ++round) {
        const Sample c = curlOnce(origin + "/files/big.bin", work.filePath("server.pem"),
                                  work.filePath("curl.bin"));
        curlRates.push_back(mib / c.seconds);
        curlTransferRates.push_back(mib / c.transferSeconds);
        const Sample p = playerOnce(manager, origin + "/files/big.bin", size);
        playerRates.push_back(mib / p.seconds);
        playerTransferRates.push_back(mib / p.transferSeconds);
        peakBig = std::max(peakBig, p.peakKiB);
        rssBefore = p.rssBeforeKiB;
        out() << QString::asprintf(
                     "round %d: durable: curl %.1f MiB/s, player %.1f MiB/s; transfer: curl %.1f "
                     "MiB/s, player %.1f MiB/s",
                     round + 1, curlRates.back(), playerRates.back(), curlTransferRates.back(),
                     playerTransferRates.back())
              << Qt::endl;
    }
    QFile::remove(work.filePath("curl.bin"));
    const Sample small = playerOnce(manager, origin + "/files/small.bin", smallSize);

    backend.process.terminate();
    backend.process.waitForFinished(10'000);

    const double curlBest = *std::max_element(curlRates.begin(), curlRates.end());
    const double playerBest = *std::max_element(playerRates.begin(), playerRates.end());
    const double curlTransferMedian = median(curlTransferRates);
    const double playerTransferMedian = median(playerTransferRates);
    out() << QString::asprintf("file: %lld MiB over HTTPS on loopback, %d rounds\n", sizeMiB,
                               rounds)
          << "durable (until the file is flushed to disk):\n"
          << QString::asprintf("  curl:   best %.1f MiB/s, median %.1f MiB/s\n", curlBest,
                               median(curlRates))
          << QString::asprintf("  player: best %.1f MiB/s, median %.1f MiB/s\n", playerBest,
                               median(playerRates))
          << QString::asprintf("  ratio player/curl: best %.2f, median %.2f\n",
                               playerBest / curlBest, median(playerRates) / median(curlRates))
          << "transfer (until the last byte is written, before any flush):\n"
          << QString::asprintf("  curl median %.1f MiB/s, player median %.1f MiB/s, ratio %.2f\n",
                               curlTransferMedian, playerTransferMedian,
                               playerTransferMedian / curlTransferMedian)
          << QString::asprintf(
                 "player peak resident memory: %lld MiB file %.1f MiB, %lld MiB "
                 "file %.1f MiB (resident before a download: %.1f MiB)\n",
                 sizeMiB, static_cast<double>(peakBig) / 1024.0, smallMiB,
                 static_cast<double>(small.peakKiB) / 1024.0,
                 static_cast<double>(rssBefore) / 1024.0)
          << Qt::flush;
    return 0;
}

// The player in the kiosk session it ships with: under cage, the Wayland kiosk compositor (its
// headless back end here), on Wayland. A screenshot taken by the compositor's side (grim) shows
// the player's first screen over the whole output, with no title bar or frame. cage is started
// without its own "no decorations" option, so that what is checked is the player's window.
// cage refuses to run as root: it runs as the unprivileged user "nobody"; starting it as that
// user needs root (CI runs as root), so elsewhere the test is skipped.

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "display_test.h"

namespace talvo {
namespace {

constexpr const char* kUser = "nobody";

// The page's own white (a toolkit's title bar is a light grey).
bool isWhite(QRgb pixel) {
    return qRed(pixel) > 248 && qGreen(pixel) > 248 && qBlue(pixel) > 248;
}

// Runs a program to its end; gives its exit code (-1 when it did not finish). `output` gets its
// standard output, and its error output too when `withErrors`.
int run(const QString& program, const QStringList& arguments, QString* output = nullptr,
        int timeoutMs = 60'000, bool withErrors = true) {
    QProcess process;
    process.setProcessChannelMode(withErrors ? QProcess::MergedChannels
                                             : QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output != nullptr) {
        *output = QString::fromLocal8Bit(process.readAll());
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

class KioskSessionTest : public test::DisplayTest {
  protected:
    void SetUpOnDisplay() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "starting the compositor as another user needs root (CI runs as root)";
        }
        for (const char* tool : {"cage", "grim", "runuser", "zbarimg"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
            }
        }
        const passwd* user = ::getpwnam(kUser);
        if (user == nullptr) {
            GTEST_SKIP() << "no user " << kUser;
        }
        m_uid = user->pw_uid;
        m_gid = user->pw_gid;
        ASSERT_TRUE(m_dir.isValid());
        // Everything the session touches belongs to its user.
        ASSERT_EQ(::chmod(m_dir.path().toLocal8Bit().constData(), 0755), 0);
        for (const char* folder : {"runtime", "data"}) {
            const QString path = m_dir.filePath(QString::fromLatin1(folder));
            ASSERT_TRUE(QDir().mkpath(path));
            ASSERT_EQ(::chown(path.toLocal8Bit().constData(), m_uid, m_gid), 0);
            ASSERT_EQ(::chmod(path.toLocal8Bit().constData(), 0700), 0);
        }
        const QString config = m_dir.filePath(QStringLiteral("config.json"));
        ASSERT_TRUE(test::writeUnreachableBackendConfig(config));
        QFile::setPermissions(config, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);

        // The player from this build, where that user can reach it; else a copy.
        m_player = QStringLiteral(TALVO_BINARY_DIR "/src/app/talvo-player");
        if (run(QStringLiteral("runuser"), {"-u", kUser, "--", "test", "-x", m_player}) != 0) {
            const QString copy = m_dir.filePath(QStringLiteral("talvo-player"));
            ASSERT_TRUE(QFile::copy(m_player, copy));
            ASSERT_TRUE(QFile::setPermissions(
                copy, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
            m_player = copy;
        }
    }

    QTemporaryDir m_dir;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    QString m_player;
};

TEST_F(KioskSessionTest, UnderCageThePlayerFillsTheOutputWithoutDecorations) {
    const QString log = m_dir.filePath(QStringLiteral("runtime/player.log"));
    const QString shot = m_dir.filePath(QStringLiteral("runtime/shot.png"));
    // Inside the session: the player, then a screenshot once its first lasting screen (the
    // activation page of a device not yet activated) is up.
    const QString session = QStringLiteral(
        "\"$0\" --config \"$1\" --data-dir \"$2\" >\"$3\" 2>&1 & player=$!; "
        "for i in $(seq 1 600); do grep -q 'route: UUID_VALIDATION' \"$3\" && break; sleep 0.2; "
        "done; sleep 6; grim \"$4\"; kill $player; wait $player");
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    QString output;
    const int status = run(QStringLiteral("runuser"),
                           {"-u",
                            kUser,
                            "--",
                            "env",
                            "XDG_RUNTIME_DIR=" + m_dir.filePath(QStringLiteral("runtime")),
                            "WLR_BACKENDS=headless",
                            "WLR_LIBINPUT_NO_DEVICES=1",
                            "WLR_RENDERER=pixman",
                            "QT_QPA_PLATFORM=wayland",
                            "HOME=" + m_dir.filePath(QStringLiteral("data")),
                            "ASAN_OPTIONS=" + asan + (asan.isEmpty() ? "" : ":") +
                                "detect_leaks=0:new_delete_type_mismatch=0",
                            "cage",
                            "--",
                            "/bin/sh",
                            "-c",
                            session,
                            m_player,
                            m_dir.filePath("config.json"),
                            m_dir.filePath("data"),
                            log,
                            shot},
                           &output, 180'000);
    QFile playerLog(log);
    const QString said = playerLog.open(QIODevice::ReadOnly)
                             ? QString::fromLocal8Bit(playerLog.readAll())
                             : QStringLiteral("(no player log)");
    ASSERT_EQ(status, 0) << output.toStdString() << said.toStdString();

    const QImage image(shot);
    ASSERT_FALSE(image.isNull()) << "no screenshot: " << output.toStdString() << said.toStdString();
    const int w = image.width();
    const int h = image.height();
    ASSERT_GT(w, 100);
    ASSERT_GT(h, 100);
    // The activation page is white to every edge: a window smaller than the output leaves the
    // compositor's background in a corner, and a title bar greys and labels the top rows.
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)}) {
        EXPECT_TRUE(isWhite(image.pixel(corner))) << "corner " << corner.x() << "," << corner.y()
                                                  << " is #" << std::hex << image.pixel(corner);
    }
    int notWhite = 0;
    for (int y = 0; y < h / 40; ++y) {
        for (int x = 0; x < w; ++x) {
            notWhite += isWhite(image.pixel(x, y)) ? 0 : 1;
        }
    }
    EXPECT_EQ(notWhite, 0) << "the top rows are not the player's own";
    if (HasFailure()) {
        m_dir.setAutoRemove(false);
        ADD_FAILURE() << "screenshot kept at " << shot.toStdString() << "\n" << said.toStdString();
    }
    // And it is the player's page: its QR code holds the device's identity.
    QString code;
    EXPECT_EQ(run(QStringLiteral("zbarimg"), {"--raw", "-q", shot}, &code, 60'000, false), 0);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                  "[0-9a-f]{4}-[0-9a-f]{12}"))
                    .match(code)
                    .hasMatch())
        << code.toStdString();
}

}  // namespace
}  // namespace talvo

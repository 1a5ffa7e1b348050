/*
 * Builds crash events as JSON and packs them into a newline-separated envelope for a reporting
 * service. Two kinds of stack lead to the same frame objects: one captured at a C++ throw, through
 * framesOfCapturedStack(), and one read back from a saved fatal report, through parseFatalReport()
 * and framesOfFatalReport(). The frames go into exceptionValue(), its result into eventPayload(),
 * and that into envelope(). Nothing is sent or saved here.
 */
#include "core/startup/crash_event.h"

#include <cxxabi.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUuid>
#include <algorithm>
#include <cstdlib>

#include "core/runtime/logging.h"
#include "core/version.h"

namespace talvo::crash {
namespace {

QString isoUtc(const QDateTime& instant) {
    return instant.toUTC().toString(Qt::ISODateWithMs);
}

// Gives the readable C++ name, or the input unchanged when it is not a mangled name:
// _ZN5talvo5crash7releaseEv becomes talvo::crash::release(), while main stays main. The returned
// buffer comes from malloc, so it is copied and then released with free().
QString demangle(const QString& name) {
    const QByteArray raw = name.toUtf8();
    int status = 0;
    char* out = abi::__cxa_demangle(raw.constData(), nullptr, nullptr, &status);
    const QString result = status == 0 && out != nullptr ? QString::fromUtf8(out) : name;
    std::free(out);  // NOLINT(cppcoreguidelines-no-malloc)
    return result;
}

// The address is present in every frame; function and package are left out when unknown, not sent
// as empty texts.
QJsonObject frame(const QString& function, const QString& address, const QString& package) {
    QJsonObject out;
    if (!function.isEmpty()) {
        out.insert(QStringLiteral("function"), logging::redact(function));
    }
    out.insert(QStringLiteral("instruction_addr"), address);
    if (!package.isEmpty()) {
        out.insert(QStringLiteral("package"), logging::redact(package));
    }
    return out;
}

}  // namespace

QString release() {
    return QStringLiteral("talvo-player@%1+%2")
        .arg(QString::fromUtf8(version::kVersion), QString::fromUtf8(version::kBuildNumber));
}

QString newEventId() {
    // Id128 gives 32 hexadecimal digits without braces or dashes.
    return QUuid::createUuid().toString(QUuid::Id128);
}

// The captured stack is innermost first and starts inside the throw hook; the service wants
// the outermost frame first.
QJsonArray framesOfCapturedStack(const QStringList& stack) {
    // The first group is greedy, so parentheses in the function name stay with it: "run(int)
    // (0x1a2b)" splits into run(int) and 0x1a2b.
    static const QRegularExpression named(QStringLiteral("^(.*) \\((0x[0-9a-fA-F]+)\\)$"));
    qsizetype first = 0;
    // Looks for the throw hook among the first four entries only and skips everything up to and
    // including it. If it is at index 1 in a stack of six, the frames are entries 5, 4, 3 and 2;
    // without a hook the whole stack is kept.
    for (qsizetype i = 0; i < std::min<qsizetype>(stack.size(), 4); ++i) {
        if (stack[i].startsWith(QLatin1String("__cxa_throw "))) {
            first = i + 1;
        }
    }
    QJsonArray frames;
    for (qsizetype i = stack.size() - 1; i >= first; --i) {
        const QRegularExpressionMatch match = named.match(stack[i]);
        if (match.hasMatch()) {
            frames.append(frame(match.captured(1), match.captured(2), QString()));
        } else {
            // A line in another shape is not dropped: its whole text stands in for the address, so
            // no stack level is lost.
            frames.append(frame(QString(), stack[i].trimmed(), QString()));
        }
    }
    return frames;
}

QJsonObject exceptionValue(const QString& type, const QString& value, const QJsonArray& frames,
                           const QJsonObject& mechanism) {
    QJsonObject exception{
        {QStringLiteral("type"), logging::redact(type)},
        {QStringLiteral("value"), logging::redact(value)},
        {QStringLiteral("mechanism"), mechanism},
    };
    if (!frames.isEmpty()) {
        exception.insert(QStringLiteral("stacktrace"),
                         QJsonObject{{QStringLiteral("frames"), frames}});
    }
    return exception;
}

// The same eventId has to be passed to envelope(), which repeats it in the header; nothing here
// checks that the two agree.
QJsonObject eventPayload(const QString& eventId, const QDateTime& timestamp, const QString& level,
                         const QString& releaseName, const QJsonObject& exception,
                         const QString& where) {
    return QJsonObject{
        {QStringLiteral("event_id"), eventId},
        {QStringLiteral("timestamp"), isoUtc(timestamp)},
        {QStringLiteral("platform"), QStringLiteral("native")},
        {QStringLiteral("level"), level},
        {QStringLiteral("release"), logging::redact(releaseName)},
        {QStringLiteral("exception"),
         QJsonObject{{QStringLiteral("values"), QJsonArray{exception}}}},
        {QStringLiteral("tags"), QJsonObject{{QStringLiteral("where"), logging::redact(where)}}},
        {QStringLiteral("sdk"),
         QJsonObject{{QStringLiteral("name"), QStringLiteral("talvo-player")},
                     {QStringLiteral("version"), QString::fromUtf8(version::kVersion)}}},
        {QStringLiteral("contexts"),
         QJsonObject{{QStringLiteral("os"),
                      QJsonObject{{QStringLiteral("name"), QSysInfo::productType()},
                                  {QStringLiteral("version"), QSysInfo::productVersion()},
                                  {QStringLiteral("kernel_version"), QSysInfo::kernelVersion()}}}}},
    };
}

QByteArray envelope(const QString& dsnText, const QString& eventId, const QJsonObject& payload,
                    const QDateTime& sentAt) {
    // Serialized once, because the item header states this text's length in bytes. The line break
    // added after the body is not counted, and the body must not change after this point.
    const QByteArray body = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    const QJsonObject header{
        {QStringLiteral("event_id"), eventId},
        {QStringLiteral("dsn"), dsnText},
        {QStringLiteral("sent_at"), isoUtc(sentAt)},
    };
    const QJsonObject item{
        {QStringLiteral("type"), QStringLiteral("event")},
        {QStringLiteral("length"), body.size()},
    };
    return QJsonDocument(header).toJson(QJsonDocument::Compact) + '\n' +
           QJsonDocument(item).toJson(QJsonDocument::Compact) + '\n' + body + '\n';
}

QByteArray fatalReportHeader() {
    // The first line must stay identical to the one parseFatalReport() compares with, and
    // "release" is one of the keys it reads.
    return "talvo-crash 1\nrelease " + logging::redact(release()).toUtf8() + '\n';
}

// Reads the report line by line and gives nothing if the first line differs or no usable signal is
// found. A missing "end" line is accepted, so a report that was cut short still yields what it
// holds.
std::optional<FatalReport> parseFatalReport(const QByteArray& text) {
    FatalReport report;
    bool sawSignal = false;
    // The section decides how a plain line is read; the words "frames", "symbols" and "end" are
    // recognised in whichever section they appear.
    enum class Section { Header, Frames, Symbols, End } section = Section::Header;
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty() || lines.first() != "talvo-crash 1") {
        return std::nullopt;
    }
    for (const QByteArray& raw : lines.mid(1)) {
        const QString line = QString::fromUtf8(raw);
        if (line == QLatin1String("frames")) {
            section = Section::Frames;
        } else if (line == QLatin1String("symbols")) {
            section = Section::Symbols;
        } else if (line == QLatin1String("end")) {
            section = Section::End;
        } else if (line.isEmpty() || section == Section::End) {
            continue;
        } else if (section == Section::Frames) {
            report.addresses << line;
        } else if (section == Section::Symbols) {
            report.symbols << line;
        } else {
            const QString key = line.section(QLatin1Char(' '), 0, 0);
            // Takes everything after the first space, so a value may itself contain spaces.
            const QString value = line.section(QLatin1Char(' '), 1);
            if (key == QLatin1String("signal")) {
                // toInt() sets the flag to false and gives 0 when the text is not a number, so an
                // unreadable signal is treated like a missing one.
                report.signalNumber = value.toInt(&sawSignal);
            } else if (key == QLatin1String("time")) {
                // Text that is not a number converts to 0 and gives the start of 1970, without
                // rejecting the report.
                report.time = QDateTime::fromSecsSinceEpoch(value.toLongLong(), Qt::UTC);
            } else if (key == QLatin1String("release")) {
                report.releaseName = value;
            }
        }
    }
    if (!sawSignal || report.signalNumber <= 0) {
        return std::nullopt;
    }
    return report;
}

// "module(symbol+0x1a)[0xaddress]", "module(+0x1a)[0xaddress]" or "module()[0xaddress]".
QJsonArray framesOfFatalReport(const FatalReport& report) {
    // For "/opt/app(_Z3runv+0x1a)[0x4011]" the groups are /opt/app, _Z3runv, +0x1a and 0x4011;
    // only the first two are used.
    static const QRegularExpression symbolLine(
        QStringLiteral("^(.*)\\(([^()+]*)(\\+0x[0-9a-fA-F]+)?\\) ?\\[(0x[0-9a-fA-F]+)\\]$"));
    QJsonArray frames;
    // Walks backwards, so the last recorded address becomes the first frame.
    for (qsizetype i = report.addresses.size() - 1; i >= 0; --i) {
        QString function;
        QString package;
        // Symbols are paired with addresses by index. If the symbol list is shorter, the unmatched
        // frames carry only their address.
        if (i < report.symbols.size()) {
            const QRegularExpressionMatch match = symbolLine.match(report.symbols[i]);
            if (match.hasMatch()) {
                package = match.captured(1);
                // With "module(+0x1a)[0x4011]" the symbol is empty, so the frame names the module
                // but no function.
                if (!match.captured(2).isEmpty()) {
                    function = demangle(match.captured(2));
                }
            }
        }
        frames.append(frame(function, report.addresses[i], package));
    }
    return frames;
}

}  // namespace talvo::crash

/*
 * Turns the raw bytes of an HTTP response into a head and a counted body, as a state machine that
 * moves from head to body to done. feed() collects bytes until parseHead() has a final answer and
 * stops there with HeadReady, so the caller can judge the head before body bytes reach the sink.
 * The framing then chooses consumeBody() or consumeChunked(), or the caller reads an unchunked
 * body itself through directRoom() and acceptDirect(). These paths share account(), which checks
 * the limits and keeps the count. A body that runs until the close is completed by closed() alone.
 */
#include "core/backend/http_response_parser.h"

#include <QList>
#include <algorithm>
#include <utility>

namespace talvo {
namespace {

// A chunk size of at most 15 hexadecimal digits (below 2^60): no overflow when it is read.
constexpr qsizetype kMaxChunkSizeDigits = 15;
// Content-Length digits: kMaxContentLength has 16.
constexpr qsizetype kMaxLengthDigits = 16;

// Empty text fails, although std::all_of alone would accept it: a blank length or chunk size is
// refused through this.
bool allOf(QByteArrayView text, bool (*test)(char)) {
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), test);
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

HttpResponseParser::HttpResponseParser() = default;

HttpResponseParser::HttpResponseParser(Bounds bounds) : m_bounds(bounds) {}

// The first error is kept if this runs again. A Complete response can still become Failed here,
// when bytes follow a sized body. With the stage at Done, later calls of feed() return Failed and
// take nothing.
HttpResponseParser::Status HttpResponseParser::fail(const QString& error) {
    if (m_status != Status::Failed) {
        m_status = Status::Failed;
        m_error = error;
    }
    m_stage = Stage::Done;
    m_pending.clear();
    return m_status;
}

HttpResponseParser::Status HttpResponseParser::complete() {
    m_stage = Stage::Done;
    m_status = Status::Complete;
    return m_status;
}

HttpResponseParser::Status HttpResponseParser::feed(QByteArrayView data, const BodySink& sink) {
    switch (m_stage) {
        case Stage::Head:
            m_pending.append(data);
            return parseHead();
        case Stage::Done:
            // Surplus bytes contradict an announced length, so a finished response turns into a
            // failure. After a chunked body they are ignored.
            if (m_status == Status::Complete && !data.isEmpty() &&
                m_head.framing == Framing::Sized) {
                return fail(
                    QStringLiteral("announced %1 bytes but sent more").arg(m_head.contentLength));
            }
            return m_status;
        case Stage::Body:
            break;
    }
    m_status = Status::NeedMore;
    if (m_head.framing == Framing::Chunked) {
        m_pending.append(data);
        return consumeChunked(sink);
    }
    // Bytes kept from the head precede `data` in the body, so they go first. Emptying m_pending is
    // also what acceptDirect() and closed() rely on.
    if (!m_pending.isEmpty()) {
        // What came with the head.
        const QByteArray rest = std::exchange(m_pending, QByteArray());
        const Status status = consumeBody(rest, sink);
        if (status != Status::NeedMore) {
            // The stage is now Done, so the nested call treats `data` as surplus: with 5 bytes
            // announced, 5 kept and 2 new ones, the response fails.
            return data.isEmpty() ? status : feed(data, sink);
        }
    }
    return consumeBody(data, sink);
}

HttpResponseParser::Status HttpResponseParser::closed() {
    switch (m_stage) {
        case Stage::Done:
            return m_status;
        case Stage::Head:
            return fail(m_pending.isEmpty() ? QStringLiteral("no answer")
                                            : QStringLiteral("the answer's head was cut off"));
        case Stage::Body:
            break;
    }
    switch (m_head.framing) {
        case Framing::UntilClose:
            // Bytes that came with the head still wait for a feed() call; completing now would
            // lose them without notice.
            if (!m_pending.isEmpty()) {
                return fail(QStringLiteral("body bytes were not taken"));
            }
            return complete();
        case Framing::Chunked:
            return fail(
                QStringLiteral("the chunked body ended early after %1 bytes").arg(m_bodyBytes));
        case Framing::Sized:
            break;
    }
    return fail(QStringLiteral("announced %1 bytes but sent %2")
                    .arg(m_head.contentLength)
                    .arg(m_bodyBytes));
}

// With 10 bytes announced and 7 counted, a wanted 1000 becomes 4: the 3 still due and 1 that would
// make acceptDirect() fail. The limits in m_bounds are not applied here but when the bytes are
// accounted for.
qint64 HttpResponseParser::directRoom(qint64 wanted) const {
    if (m_stage != Stage::Body) {
        return 0;
    }
    if (m_head.framing == Framing::Sized) {
        // Never more than one byte past the announced end (no overflow: lengths are bounded).
        return std::min(wanted, m_head.contentLength - m_bodyBytes + 1);
    }
    return wanted;
}

HttpResponseParser::Status HttpResponseParser::acceptDirect(qint64 size) {
    // Kept head bytes must go through feed() first, or the body would be stored out of order.
    // Chunked data must be decoded, so it cannot be counted raw.
    if (m_stage != Stage::Body || m_head.framing == Framing::Chunked || !m_pending.isEmpty()) {
        return fail(QStringLiteral("body bytes read out of turn"));
    }
    if (!account(size)) {
        return m_status;
    }
    if (m_head.framing == Framing::Sized && m_bodyBytes == m_head.contentLength) {
        return complete();
    }
    return Status::NeedMore;
}

// Checks a piece before it is counted; a refused piece leaves m_bodyBytes as it was. Each limit is
// compared with what remains of it, so no sum can overflow.
bool HttpResponseParser::account(qint64 size) {
    if (m_head.framing == Framing::Sized && size > m_head.contentLength - m_bodyBytes) {
        fail(QStringLiteral("announced %1 bytes but sent more").arg(m_head.contentLength));
        return false;
    }
    // Reaching the limit exactly is allowed: with a maximum of 100 and 90 counted, 10 more pass
    // and 11 fail.
    if (m_bounds.maximumBytes >= 0 && size > m_bounds.maximumBytes - m_bodyBytes) {
        fail(QStringLiteral("the body is longer than %1 bytes").arg(m_bounds.maximumBytes));
        return false;
    }
    if (m_head.framing != Framing::Sized && m_bounds.unannouncedBytes >= 0 &&
        size > m_bounds.unannouncedBytes - m_bodyBytes) {
        fail(QStringLiteral("the body, of no announced length, is longer than %1 bytes")
                 .arg(m_bounds.unannouncedBytes));
        return false;
    }
    m_bodyBytes += size;
    return true;
}

HttpResponseParser::Status HttpResponseParser::consumeBody(QByteArrayView data,
                                                           const BodySink& sink) {
    if (!data.isEmpty()) {
        // Accounting comes before the sink, so a piece that breaks a limit is never stored, not
        // even in part.
        if (!account(data.size())) {
            return m_status;
        }
        if (sink && !sink(data.data(), data.size())) {
            return fail(QStringLiteral("the body could not be stored"));
        }
    }
    // Checked for empty `data` too: a Content-Length of 0 completes on the feed({}) that follows
    // HeadReady.
    if (m_head.framing == Framing::Sized && m_bodyBytes == m_head.contentLength) {
        return complete();
    }
    return Status::NeedMore;
}

// Works through m_pending with the offset `at` and cuts the used bytes off once at the end. The
// state in m_chunk survives between calls, so input may break at any byte.
HttpResponseParser::Status HttpResponseParser::consumeChunked(const BodySink& sink) {
    qsizetype at = 0;
    const qsizetype size = m_pending.size();
    while (at < size) {
        if (m_chunk == Chunk::Data) {
            const qint64 n = std::min<qint64>(m_chunkLeft, size - at);
            if (!account(n)) {
                return m_status;
            }
            if (sink && !sink(m_pending.constData() + at, n)) {
                return fail(QStringLiteral("the body could not be stored"));
            }
            at += n;
            m_chunkLeft -= n;
            if (m_chunkLeft == 0) {
                m_chunk = Chunk::DataEnd;
            }
            continue;
        }
        // A line that came in pieces is not searched again from its start.
        const qsizetype lineEnd = m_pending.indexOf("\r\n", at + std::exchange(m_lineScanned, 0));
        if (lineEnd < 0) {
            if (size - at > kMaxHeadBytes) {
                return fail(QStringLiteral("a line of the chunked coding is too long"));
            }
            // The last byte is searched again because it may be the first half of a CRLF: after
            // "1a\r" the next search starts at offset 2.
            m_lineScanned = std::max<qsizetype>(size - at - 1, 0);
            break;
        }
        const QByteArrayView line(m_pending.constData() + at, lineEnd - at);
        at = lineEnd + 2;
        switch (m_chunk) {
            case Chunk::DataEnd:
                if (!line.isEmpty()) {
                    return fail(QStringLiteral("a chunk is not followed by its line end"));
                }
                m_chunk = Chunk::Size;
                break;
            case Chunk::Size: {
                const qsizetype extension = line.indexOf(';');
                const QByteArrayView digits =
                    (extension < 0 ? line : line.first(extension)).trimmed();
                // Checked before the conversion, which would also take a sign or a "0x" prefix.
                // "1a;name=x" loses its extension and gives 26.
                if (digits.size() > kMaxChunkSizeDigits || !allOf(digits, isHexDigit)) {
                    return fail(QStringLiteral("a chunk size is not readable"));
                }
                m_chunkLeft = digits.toLongLong(nullptr, 16);
                // A size of zero marks the last chunk; what follows is trailer lines up to an
                // empty one.
                m_chunk = m_chunkLeft == 0 ? Chunk::Trailer : Chunk::Data;
                break;
            }
            case Chunk::Trailer:
                // Trailer lines are dropped, but counted with their CRLF so that an endless
                // trailer is stopped.
                m_trailerBytes += line.size() + 2;
                if (m_trailerBytes > kMaxHeadBytes) {
                    return fail(QStringLiteral("the trailer is too long"));
                }
                if (line.isEmpty()) {
                    m_pending.clear();
                    return complete();
                }
                break;
            case Chunk::Data:
                break;
        }
    }
    // What stays is at most an unfinished line, now at offset 0, which is where m_lineScanned
    // counts from.
    m_pending.remove(0, at);
    return Status::NeedMore;
}

// Loops because interim answers and the final head may arrive in one piece.
HttpResponseParser::Status HttpResponseParser::parseHead() {
    while (true) {
        // A head that comes in pieces is not searched again from its start.
        const qsizetype end = m_pending.indexOf("\r\n\r\n", m_headScanned);
        if (end < 0 || end > kMaxHeadBytes) {
            if (m_pending.size() > kMaxHeadBytes) {
                return fail(QStringLiteral("the answer's head is too large"));
            }
            // Steps back three bytes, since the four-byte end mark may be split: "\r\n\r" now and
            // "\n" in the next piece.
            m_headScanned = std::max<qsizetype>(m_pending.size() - 3, 0);
            return Status::NeedMore;
        }
        m_headScanned = 0;
        // Interim answers count against the head's bound too: endless ones never start a body.
        m_headBytes += end + 4;
        if (m_headBytes > kMaxHeadBytes) {
            return fail(QStringLiteral("the answer's head is too large"));
        }
        // The last line has already lost its CRLF to the cut at `end`, hence the test before
        // chopping. A bare "\n" also ends a line.
        QList<QByteArray> lines = m_pending.left(end).split('\n');
        m_pending.remove(0, end + 4);
        for (QByteArray& line : lines) {
            if (line.endsWith('\r')) {
                line.chop(1);
            }
        }
        // "HTTP/1.1 200 OK": the version, a space, three digits, then a space or the end.
        const QByteArray& statusLine = lines.first();
        if (!(statusLine.startsWith("HTTP/1.1 ") || statusLine.startsWith("HTTP/1.0 ")) ||
            statusLine.size() < 12 || !allOf(QByteArrayView(statusLine).sliced(9, 3), isDigit) ||
            (statusLine.size() > 12 && statusLine.at(12) != ' ')) {
            return fail(QStringLiteral("the answer is not HTTP/1.1"));
        }
        const int status = statusLine.mid(9, 3).toInt();
        if (status < 100) {
            return fail(QStringLiteral("the answer's status %1 is not one").arg(status));
        }
        if (status == 101) {
            return fail(QStringLiteral("the server switched protocols"));
        }

        // A fresh head per answer: the headers of an interim answer do not leak into the final
        // one.
        Head head;
        head.status = status;
        QList<QByteArray> transferCodings;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray& line = lines.at(i);
            if (line.isEmpty() || isSpace(line.front())) {
                return fail(QStringLiteral("a header line is folded or empty"));
            }
            const qsizetype colon = line.indexOf(':');
            const QByteArray name = line.left(colon).toLower();
            // Covers a missing colon (-1), an empty name (0) and blanks inside the name, as in
            // "Content-Length : 5".
            if (colon <= 0 || std::any_of(name.begin(), name.end(), isSpace)) {
                return fail(QStringLiteral("a header line has no name"));
            }
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                // Plain digits; a list of equal values counts as one ("5, 5").
                for (const QByteArray& item : value.split(',')) {
                    const QByteArray digits = item.trimmed();
                    // Sixteen digits always fit a qint64 but can exceed kMaxContentLength, so both
                    // tests are needed. An empty list item, as in "5,", is refused as well.
                    if (digits.size() > kMaxLengthDigits || !allOf(digits, isDigit) ||
                        digits.toLongLong() > kMaxContentLength) {
                        return fail(QStringLiteral("the announced length is not usable"));
                    }
                    const qint64 length = digits.toLongLong();
                    // `head` outlives the line, so this also compares lengths from repeated
                    // headers.
                    if (head.contentLength >= 0 && head.contentLength != length) {
                        return fail(QStringLiteral("two different lengths were announced"));
                    }
                    head.contentLength = length;
                }
            } else if (name == "transfer-encoding") {
                for (const QByteArray& item : value.split(',')) {
                    const QByteArray coding = item.trimmed().toLower();
                    if (!coding.isEmpty()) {
                        transferCodings.append(coding);
                    }
                }
            } else if (name == "location") {
                head.location = value;
            } else if (name == "content-encoding") {
                head.contentEncoding +=
                    (head.contentEncoding.isEmpty() ? "" : ", ") + value.toLower();
            }
        }
        if (status >= 100 && status < 200) {
            continue;  // informational: the final answer follows
        }
        if (!transferCodings.isEmpty()) {
            // Only the chunked coding alone is understood: any other would leave coded bytes.
            if (transferCodings != QList<QByteArray>{"chunked"}) {
                return fail(QStringLiteral("the transfer coding \"%1\" is not understood")
                                .arg(QString::fromLatin1(transferCodings.join(", "))));
            }
            head.framing = Framing::Chunked;
            // The chunked coding wins over an announced length, which is cleared so that callers
            // see an unknown total.
            head.contentLength = -1;
        } else if (head.contentLength >= 0) {
            head.framing = Framing::Sized;
            if (m_bounds.maximumBytes >= 0 && head.contentLength > m_bounds.maximumBytes) {
                // Stored before failing, so that head() still gives the caller the status and
                // length of the refused answer.
                m_head = head;
                return fail(
                    QStringLiteral("the body is longer than %1 bytes").arg(m_bounds.maximumBytes));
            }
        }
        // Body bytes that came along stay in m_pending until the next feed().
        m_head = head;
        m_stage = Stage::Body;
        m_status = Status::HeadReady;
        return m_status;
    }
}

}  // namespace talvo

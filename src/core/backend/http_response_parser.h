#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>

namespace talvo {

// Reads one HTTP/1.x response as its bytes arrive: the status line and the headers, then the
// body by its framing (Content-Length, chunked transfer coding, or the end of the connection
// where neither is given). It touches no socket and no file, so it can be fed any bytes.
//
// Refused (the response fails, with the reason in error()):
// - a head that is not HTTP/1.0 or 1.1, a status that is not three digits, a header line without
//   a name, a folded header line, or heads (interim answers included) larger than 64 KiB;
// - a Content-Length that is not plain digits, larger than kMaxContentLength, or given twice with
//   different values;
// - a Transfer-Encoding other than "chunked" alone (e.g. "gzip, chunked": the bytes would not
//   be the file);
// - a chunk-size line that is not hexadecimal, a chunk not followed by CRLF, or a trailer larger
//   than 64 KiB;
// - a body longer than announced, or longer than a bound (see Bounds);
// - a body that ends before its framing says it is complete (closed()).
// Informational answers (1xx) before the final one are skipped.
class HttpResponseParser {
  public:
    // The largest Content-Length taken: 2^53 bytes (8 PiB). A larger one is refused, so that no
    // sum of lengths can overflow.
    static constexpr qint64 kMaxContentLength = qint64(1) << 53;
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;

    enum class Framing { Sized, Chunked, UntilClose };
    struct Head {
        int status = 0;
        QByteArray location;         // as sent, "" when absent
        QByteArray contentEncoding;  // lower case, "" when absent
        Framing framing = Framing::UntilClose;
        qint64 contentLength = -1;  // Sized only
    };
    struct Bounds {
        qint64 maximumBytes = -1;      // any body, announced or not (-1: none)
        qint64 unannouncedBytes = -1;  // a body without Content-Length (-1: none)
    };
    enum class Status {
        NeedMore,   // everything given was taken; more is expected
        HeadReady,  // the head is complete: read head(), then go on with feed({}) to take the body
        Complete,   // the body is whole
        Failed,     // see error()
    };
    // Takes body bytes in order; false stops the response as failed (the sink's own failure).
    using BodySink = std::function<bool(const char* data, qint64 size)>;

    HttpResponseParser();
    explicit HttpResponseParser(Bounds bounds);

    // Takes bytes that arrived. Body bytes go to `sink` (which may be empty while the head is
    // read). After HeadReady, the bytes that came with the head are kept and handed over by the
    // next call (feed({}, sink) is enough).
    Status feed(QByteArrayView data, const BodySink& sink);
    // The connection has ended: Complete for a body that runs until the close, Failed for any
    // other body not yet whole, and for a missing head.
    Status closed();

    // For reading a Sized or UntilClose body straight into a buffer: how many more bytes a read
    // may take (for a Sized body one more than announced, so that too much shows), and the
    // accounting of `size` bytes so read. Not for chunked bodies.
    qint64 directRoom(qint64 wanted) const;
    Status acceptDirect(qint64 size);

    Status status() const { return m_status; }
    // The head of the final answer (also of one refused for its announced length).
    const Head& head() const { return m_head; }
    qint64 bodyBytes() const { return m_bodyBytes; }
    const QString& error() const { return m_error; }

  private:
    enum class Stage { Head, Body, Done };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    Status parseHead();
    Status consumeBody(QByteArrayView data, const BodySink& sink);
    Status consumeChunked(const BodySink& sink);
    bool account(qint64 size);
    Status fail(const QString& error);
    Status complete();

    Bounds m_bounds;
    Head m_head;
    Stage m_stage = Stage::Head;
    Status m_status = Status::NeedMore;
    Chunk m_chunk = Chunk::Size;
    QByteArray m_pending;         // head bytes, or chunked-coding bytes not yet understood
    qsizetype m_headScanned = 0;  // head bytes already searched for its end
    qsizetype m_headBytes = 0;    // bytes of the heads read so far (interim answers included)
    qsizetype m_lineScanned = 0;  // bytes of an unfinished chunked-coding line already searched
    qint64 m_chunkLeft = 0;
    qsizetype m_trailerBytes = 0;
    qint64 m_bodyBytes = 0;
    QString m_error;
};

}  // namespace talvo

// The HTTP response reader of the download client: framings, refusals, bounds, and that the way
// the bytes are split never changes the outcome.
#include "core/backend/http_response_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace talvo {
namespace {

using Status = HttpResponseParser::Status;
using Framing = HttpResponseParser::Framing;

struct Outcome {
    Status status = Status::NeedMore;
    HttpResponseParser::Head head;
    std::string body;
    std::string error;
    bool headReady = false;
};

// Feeds `answer` in pieces of the given sizes (the rest in one), also past the end of the body,
// then tells the close when `close` is set. The body collected may stop short when a response
// fails part-way.
Outcome feed(const std::string& answer, const std::vector<std::size_t>& pieces, bool close,
             HttpResponseParser::Bounds bounds = {}) {
    HttpResponseParser parser(bounds);
    Outcome run;
    const auto sink = [&run](const char* data, qint64 size) {
        run.body.append(data, static_cast<std::size_t>(size));
        return true;
    };
    std::size_t at = 0;
    std::size_t piece = 0;
    // The loop stops at Failed but not at Complete, so bytes behind a finished body still reach
    // the parser. That is how "LongerThanAnnounced" gets its error even when "abc" arrives byte by
    // byte under a length of 2.
    while (at < answer.size() && run.status != Status::Failed) {
        // When the listed sizes are used up, the step is the whole answer's size and the call
        // below trims it to what is left. The position may then pass the end, which simply ends
        // the loop.
        const std::size_t n =
            piece < pieces.size() ? std::min(pieces[piece++], answer.size() - at) : answer.size();
        Status status =
            parser.feed(QByteArrayView(answer.data() + at, std::min(n, answer.size() - at)), sink);
        at += n;
        if (status == Status::HeadReady) {
            run.headReady = true;
            run.head = parser.head();
            // The parser pauses at HeadReady and keeps the body bytes it already holds. The empty
            // feed lets it go on with them; with a length of 0 it reaches Complete here, without
            // another byte.
            status = parser.feed({}, sink);
        }
        run.status = status;
    }
    // Only an unfinished answer is told about the close, since the other outcomes are already
    // settled. The close completes a body that runs until the end and fails a sized or chunked one
    // that was cut.
    if (close && run.status == Status::NeedMore) {
        run.status = parser.closed();
    }
    run.error = parser.error().toStdString();
    // The parser's own count must match what the sink received, also for answers that fail
    // half-way.
    EXPECT_EQ(parser.bodyBytes(), static_cast<qint64>(run.body.size()));
    return run;
}

// An empty answer gives an empty list, so both rounds of "NoAnswer" go straight to the close.
std::vector<std::size_t> bytewise(const std::string& answer) {
    return std::vector<std::size_t>(answer.size(), 1);
}

// The blank line that ends a head is left out on purpose: a case adds its own header lines and
// then "\r\n", or just "\r\n" when it needs none.
const std::string kHead = "HTTP/1.1 200 OK\r\nServer: test\r\n";

struct Case {
    const char* name;
    std::string answer;
    bool close;  // the connection ends after the answer
    Status status;
    std::string bodyOrError;  // the body when Complete, a piece of the error when Failed
    // The first number limits the body in general, the second a body whose length was not
    // announced. A value of -1 leaves that limit out.
    HttpResponseParser::Bounds bounds = {};
};

// GoogleTest finds this overload by the argument's type and prints the name, where it would
// otherwise dump the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class ResponseCases : public ::testing::TestWithParam<Case> {};

TEST_P(ResponseCases, GiveTheSameOutcomeInOnePieceAndByteByByte) {
    const Case& c = GetParam();
    for (const auto& pieces : {std::vector<std::size_t>{}, bytewise(c.answer)}) {
        SCOPED_TRACE(pieces.empty() ? "in one piece" : "byte by byte");
        const Outcome run = feed(c.answer, pieces, c.close, c.bounds);
        ASSERT_EQ(run.status, c.status) << run.error;
        if (c.status == Status::Complete) {
            EXPECT_EQ(run.body, c.bodyOrError);
        } else {
            // A part of the message is enough, so a case pins down the reason for the failure and
            // not the full wording.
            EXPECT_NE(run.error.find(c.bodyOrError), std::string::npos) << run.error;
        }
    }
}

// Chunk sizes are hexadecimal, so "A" announces the 10 bytes of ", world!!!"; the extension after
// the semicolon and the trailer leave no trace in the body. Chunked coding beats a length: the
// announced 99 is ignored and the body is "hi". Repeated lengths are accepted as long as they
// agree. Interim 1xx heads are skipped, and a status line without a reason phrase is enough.
INSTANTIATE_TEST_SUITE_P(
    Framings, ResponseCases,
    ::testing::Values(
        Case{"Sized", kHead + "Content-Length: 5\r\n\r\nhello", false, Status::Complete, "hello"},
        Case{"SizedEmpty", kHead + "Content-Length: 0\r\n\r\n", false, Status::Complete, ""},
        Case{"EqualLengthsCountOnce",
             kHead + "Content-Length: 5, 5\r\ncontent-length: 5\r\n\r\nhello", false,
             Status::Complete, "hello"},
        Case{"Chunked",
             kHead +
                 "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\n"
                 "Trailer: x\r\n\r\n",
             false, Status::Complete, "hello, world!!!"},
        Case{"ChunkedWinsOverALength",
             kHead + "Content-Length: 99\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
             false, Status::Complete, "hi"},
        Case{"UntilTheClose", kHead + "\r\nall of it", true, Status::Complete, "all of it"},
        Case{"InformationalFirst",
             "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n" + kHead +
                 "Content-Length: 2\r\n\r\nok",
             false, Status::Complete, "ok"},
        Case{"HttpOneZero", "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nok", false, Status::Complete,
             "ok"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// The long lengths guard the arithmetic. 9223372036854775807 still fits a signed 64-bit number but
// leaves no room to add to it, 18446744073709551617 would wrap round to 1, and 9007199254740993 is
// one more than 2 to the power of 53. "gzip, chunked" is legal HTTP but refused, because removing
// the chunks would leave compressed bytes. A space before the colon is an error rather than an
// ignored header, which would otherwise change how the body is framed.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ResponseCases,
    ::testing::Values(
        Case{"LengthNear2To63", kHead + "Content-Length: 9223372036854775807\r\n\r\nabc", false,
             Status::Failed, "length is not usable"},
        Case{"LengthPast2To64", kHead + "Content-Length: 18446744073709551617\r\n\r\nabc", false,
             Status::Failed, "length is not usable"},
        Case{"LengthPastTheLargest", kHead + "Content-Length: 9007199254740993\r\n\r\n", false,
             Status::Failed, "length is not usable"},
        Case{"SignedLength", kHead + "Content-Length: -1\r\n\r\n", false, Status::Failed,
             "length is not usable"},
        Case{"HexLength", kHead + "Content-Length: 0x10\r\n\r\n", false, Status::Failed,
             "length is not usable"},
        Case{"EmptyLength", kHead + "Content-Length:\r\n\r\n", false, Status::Failed,
             "length is not usable"},
        Case{"DifferentLengths", kHead + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
             false, Status::Failed, "two different lengths"},
        Case{"GzipThenChunked",
             kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n\x1f\x8b\r\n0\r\n\r\n", false,
             Status::Failed, "\"gzip, chunked\" is not understood"},
        Case{"CodingsOverTwoLines",
             kHead + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             false, Status::Failed, "not understood"},
        Case{"ChunkedThenGzip", kHead + "Transfer-Encoding: chunked, gzip\r\n\r\n", false,
             Status::Failed, "not understood"},
        Case{"ChunkSizeTooLong",
             kHead + "Transfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\nabc\r\n0\r\n\r\n",
             false, Status::Failed, "chunk size"},
        Case{"ChunkSizeNotHex", kHead + "Transfer-Encoding: chunked\r\n\r\n1g\r\nx\r\n", false,
             Status::Failed, "chunk size"},
        Case{"ChunkSizeSigned", kHead + "Transfer-Encoding: chunked\r\n\r\n-1\r\nx\r\n", false,
             Status::Failed, "chunk size"},
        Case{"ChunkWithoutLineEnd", kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nhiX\r\n", false,
             Status::Failed, "line end"},
        Case{"ChunkedCut", kHead + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true,
             Status::Failed, "ended early"},
        Case{"LongerThanAnnounced", kHead + "Content-Length: 2\r\n\r\nabc", false, Status::Failed,
             "sent more"},
        Case{"ShorterThanAnnounced", kHead + "Content-Length: 4\r\n\r\nabc", true, Status::Failed,
             "sent 3"},
        Case{"NoAnswer", "", true, Status::Failed, "no answer"},
        Case{"HeadCut", "HTTP/1.1 200 OK\r\nContent-", true, Status::Failed, "head was cut"},
        Case{"NotHttp", "SSH-2.0-OpenSSH\r\n\r\n", false, Status::Failed, "not HTTP/1.1"},
        Case{"HttpTwo", "HTTP/2 200\r\n\r\n", false, Status::Failed, "not HTTP/1.1"},
        Case{"ShortStatus", "HTTP/1.1 20 OK\r\n\r\n", false, Status::Failed, "not HTTP/1.1"},
        Case{"StatusBelow100", "HTTP/1.1 002 OK\r\n\r\n", false, Status::Failed, "not one"},
        Case{"SwitchingProtocols", "HTTP/1.1 101 Switching\r\n\r\n", false, Status::Failed,
             "switched"},
        Case{"FoldedHeader", kHead + "X-A: 1\r\n  folded\r\nContent-Length: 0\r\n\r\n", false,
             Status::Failed, "folded"},
        Case{"HeaderWithoutName", kHead + ": value\r\n\r\n", false, Status::Failed, "no name"},
        Case{"SpaceBeforeColon", kHead + "Content-Length : 99\r\n\r\n", false, Status::Failed,
             "no name"},
        Case{"HeadTooLarge", kHead + "X-Big: " + std::string(70 * 1024, 'b') + "\r\n\r\n", false,
             Status::Failed, "too large"},
        Case{"EndlessInterimAnswers",
             [] {
                 // One such head has 25 bytes, and the loop stops at 2868 of them, 71700 bytes in
                 // all. None is large by itself, so the limit has to count across the interim
                 // heads and not start afresh with each.
                 std::string heads;
                 while (heads.size() <= 70 * 1024) {
                     heads += "HTTP/1.1 100 Continue\r\n\r\n";
                 }
                 return heads;
             }(),
             false, Status::Failed, "too large"},
        Case{"TrailerTooLarge",
             kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(70 * 1024, 't') +
                 "\r\n\r\n",
             false, Status::Failed, "too long"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// "hello world" has 11 bytes, hexadecimal b, one more than the bound of 10. With {10, -1} it fails
// in both framings. With {-1, 10} it fails when chunked or read until the close, but passes when
// its length was announced. "hello worl" has exactly 10 bytes and passes, so the bounds are
// inclusive.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ResponseCases,
    ::testing::Values(
        Case{"AnnouncedPastTheMaximum",
             kHead + "Content-Length: 11\r\n\r\nhello world",
             false,
             Status::Failed,
             "longer than 10",
             {10, -1}},
        Case{"ChunkedPastTheMaximum",
             kHead + "Transfer-Encoding: chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n",
             false,
             Status::Failed,
             "longer than 10",
             {10, -1}},
        Case{"ChunkedPastTheUnannouncedBound",
             kHead + "Transfer-Encoding: chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n",
             false,
             Status::Failed,
             "no announced length",
             {-1, 10}},
        Case{"UntilTheClosePastTheUnannouncedBound",
             kHead + "\r\nhello world",
             true,
             Status::Failed,
             "no announced length",
             {-1, 10}},
        Case{"AnnouncedIsBoundByItsLengthOnly",
             kHead + "Content-Length: 11\r\n\r\nhello world",
             false,
             Status::Complete,
             "hello world",
             {-1, 10}},
        Case{"AtTheBound",
             kHead + "Transfer-Encoding: chunked\r\n\r\na\r\nhello worl\r\n0\r\n\r\n",
             false,
             Status::Complete,
             "hello worl",
             {10, 10}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(HttpResponseParser, TheHeadIsToldBeforeAnyBodyByteAndKeepsWhatMattersForTheDownload) {
    HttpResponseParser parser;
    int bodyCalls = 0;
    const auto sink = [&](const char*, qint64) {
        ++bodyCalls;
        return true;
    };
    const std::string answer =
        "HTTP/1.1 302 Found\r\nLocation: /elsewhere?x=1\r\nContent-Encoding: GZIP\r\n"
        "Content-Length: 4\r\n\r\nbody";
    // The whole answer goes in at once, yet the parser stops at the head. A caller can thus look
    // at the status, the redirect target and the encoding before it has to take a body byte.
    ASSERT_EQ(parser.feed(QByteArrayView(answer.data(), answer.size()), sink), Status::HeadReady);
    EXPECT_EQ(bodyCalls, 0);
    EXPECT_EQ(parser.head().status, 302);
    EXPECT_EQ(parser.head().location, "/elsewhere?x=1");
    // The coding's name is turned to lower case, so callers can compare it directly. The location
    // is kept as it was sent.
    EXPECT_EQ(parser.head().contentEncoding, "gzip");
    EXPECT_EQ(parser.head().framing, Framing::Sized);
    EXPECT_EQ(parser.head().contentLength, 4);
    // Nothing new is fed; the four bytes held back since the first call now go to the sink in one
    // piece.
    EXPECT_EQ(parser.feed({}, sink), Status::Complete);
    EXPECT_EQ(bodyCalls, 1);
}

TEST(HttpResponseParser, ASinkThatFailsStopsTheBody) {
    HttpResponseParser parser;
    const std::string answer = kHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    const auto refuse = [](const char*, qint64) { return false; };
    // The refusing sink does no harm yet, as it is not called while the head is read.
    ASSERT_EQ(parser.feed(QByteArrayView(answer.data(), answer.size()), refuse), Status::HeadReady);
    EXPECT_EQ(parser.feed({}, refuse), Status::Failed);
    // A failure is final: the close that follows does not turn it into another status.
    EXPECT_EQ(parser.closed(), Status::Failed);
}

TEST(HttpResponseParser, DirectReadsNeverTakeMoreThanOneBytePastTheAnnouncedEnd) {
    HttpResponseParser parser;
    const std::string head = kHead + "Content-Length: 10\r\n\r\n";
    // An empty sink will do because no body byte passes through feed() here; the body is reported
    // through acceptDirect() instead.
    ASSERT_EQ(parser.feed(QByteArrayView(head.data(), head.size()), {}), Status::HeadReady);
    ASSERT_EQ(parser.feed({}, {}), Status::NeedMore);
    // The room is the smaller of the size asked for and the bytes still due plus one, here 10 + 1.
    // The spare byte is what reveals a server that sends too much.
    EXPECT_EQ(parser.directRoom(1 << 20), 11);
    EXPECT_EQ(parser.acceptDirect(6), Status::NeedMore);
    // After 6 bytes 4 are still due, and with the spare one that makes 5. Accepting all 5 brings
    // the total to 11 of 10, which is the failure expected below.
    EXPECT_EQ(parser.directRoom(1 << 20), 5);
    EXPECT_EQ(parser.acceptDirect(5), Status::Failed);
    EXPECT_NE(parser.error().indexOf("sent more"), -1);
}

// Random answers, made from valid ones by changing, cutting or repeating bytes, read in random
// pieces: the outcome never depends on the pieces, and a whole body never passes its bounds.
TEST(HttpResponseParser, RandomlyBrokenAnswersGiveTheSameOutcomeWhateverThePieces) {
    // Covers the three framings, sized, chunked and until the close, and adds an interim head
    // before a sized answer.
    const std::vector<std::string> seeds = {
        kHead + "Content-Length: 12\r\n\r\nhello world!",
        kHead +
            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7;x=y\r\n world!\r\n0\r\nT: 1\r\n\r\n",
        kHead + "\r\nuntil the end",
        "HTTP/1.1 100 Continue\r\n\r\n" + kHead + "Content-Length: 3\r\n\r\nabc",
    };
    // The fixed seed makes a failure repeatable. The generator's raw numbers are laid down by the
    // C++ standard, unlike those of the library's distributions, so taking remainders gives the
    // same answers on every platform.
    std::mt19937 random(20240611);
    const HttpResponseParser::Bounds bounds{64, 32};
    for (int round = 0; round < 3000; ++round) {
        std::string answer = seeds[random() % seeds.size()];
        // Between 0 and 3 changes, so about a quarter of the answers stay whole and the Complete
        // branch below is exercised too.
        const int changes = static_cast<int>(random() % 4);
        // The check for an empty answer is needed because an erase can remove the last bytes, and
        // the position below is a remainder by the size.
        for (int i = 0; i < changes && !answer.empty(); ++i) {
            const std::size_t at = random() % answer.size();
            switch (random() % 4) {
                case 0:
                    answer[at] = static_cast<char>(random() % 256);
                    break;
                case 1:
                    // A count that reaches past the end is cut by std::string, as is the substr in
                    // the next case.
                    answer.erase(at, 1 + random() % 8);
                    break;
                case 2:
                    answer.insert(at, answer.substr(at, 1 + random() % 16));
                    break;
                default:
                    // The literal has 28 characters and its closing zero byte, so index 28 is
                    // valid and inserts that zero. The characters are those that matter to sizes,
                    // line ends and header syntax, which breaks the framing more often than a
                    // random byte would.
                    answer.insert(at, 1, "0123456789abcdefABCDEF\r\n;: ,"[random() % 29]);
                    break;
            }
        }
        std::vector<std::size_t> pieces;
        // Sizes from 1 to 9 are added until they cover the answer. The last may reach too far, and
        // feed() trims it.
        for (std::size_t total = 0; total < answer.size();) {
            pieces.push_back(1 + random() % 9);
            total += pieces.back();
        }
        const bool close = random() % 2 == 0;
        SCOPED_TRACE(answer);
        const Outcome whole = feed(answer, {}, close, bounds);
        const Outcome split = feed(answer, pieces, close, bounds);
        ASSERT_EQ(whole.status, split.status) << whole.error << " / " << split.error;
        ASSERT_EQ(whole.error, split.error);
        // Bodies are compared for complete answers alone, since a failing one may have passed on a
        // different amount depending on the pieces.
        if (whole.status == Status::Complete) {
            ASSERT_EQ(whole.body, split.body);
            ASSERT_LE(whole.body.size(), 64U);
            // A body without an announced length must also keep to the second, tighter bound,
            // while a sized one may use the full 64 bytes.
            if (whole.head.framing != Framing::Sized) {
                ASSERT_LE(whole.body.size(), 32U);
            }
        }
    }
}

}  // namespace
}  // namespace talvo

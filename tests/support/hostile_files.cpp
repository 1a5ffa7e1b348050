/*
 * Builds the PNG by hand, chunk by chunk. One row is fed to zlib again for each line of the
 * picture, and only the compressed output is kept, so memory use does not grow with the decoded
 * size.
 */
#include "support/hostile_files.h"

#include <zlib.h>

#include <QByteArray>
#include <QFile>
#include <QtEndian>
#include <vector>

namespace talvo::test {
namespace {

// The length field counts the data alone, while the checksum runs over type and data. An empty
// `data`, as for IEND, gives length 0 and a checksum of the type only.
bool writeChunk(QFile& out, const char type[4], const QByteArray& data) {
    uchar length[4];
    qToBigEndian<quint32>(static_cast<quint32>(data.size()), length);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.constData()),
                static_cast<uInt>(data.size()));
    uchar crcBytes[4];
    qToBigEndian<quint32>(static_cast<quint32>(crc), crcBytes);
    return out.write(reinterpret_cast<const char*>(length), 4) == 4 && out.write(type, 4) == 4 &&
           out.write(data) == data.size() &&
           out.write(reinterpret_cast<const char*>(crcBytes), 4) == 4;
}

}  // namespace

bool writePngBomb(const QString& path, int width, int height) {
    QFile out(path);
    if (width <= 0 || height <= 0 || !out.open(QIODevice::WriteOnly)) {
        return false;
    }
    out.write("\x89PNG\r\n\x1a\n", 8);
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(width), header.data());
    qToBigEndian<quint32>(static_cast<quint32>(height), header.data() + 4);
    header[8] = 8;  // bits per sample
    header[9] = 2;  // RGB
    if (!writeChunk(out, "IHDR", header)) {
        return false;
    }
    // Every row: filter type 0 and black pixels, deflated as one stream.
    z_stream stream{};
    if (deflateInit(&stream, Z_BEST_SPEED) != Z_OK) {
        return false;
    }
    // One filter byte, then three bytes per pixel: a width of 1000 gives 3001 bytes.
    const std::vector<Bytef> row(1 + static_cast<size_t>(width) * 3, 0);
    std::vector<Bytef> buffer(1 << 16);
    QByteArray compressed;
    for (int y = 0; y < height; ++y) {
        stream.next_in = const_cast<Bytef*>(row.data());
        stream.avail_in = static_cast<uInt>(row.size());
        // Only the last row ends the stream; finishing earlier would leave no way to add the
        // remaining rows.
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = buffer.data();
            stream.avail_out = static_cast<uInt>(buffer.size());
            deflate(&stream, flush);
            compressed.append(reinterpret_cast<const char*>(buffer.data()),
                              static_cast<qsizetype>(buffer.size() - stream.avail_out));
        } while (stream.avail_out == 0 || (flush == Z_FINISH && stream.avail_in > 0));
    }
    deflateEnd(&stream);
    return writeChunk(out, "IDAT", compressed) && writeChunk(out, "IEND", QByteArray());
}

}  // namespace talvo::test

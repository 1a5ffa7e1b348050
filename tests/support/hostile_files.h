#pragma once

#include <QString>

namespace talvo::test {

// A decompression bomb: a valid PNG of `width` x `height` black RGB pixels whose compressed data
// is small (about a thousandth of the decoded size). False when it cannot be written.
bool writePngBomb(const QString& path, int width, int height);

}  // namespace talvo::test

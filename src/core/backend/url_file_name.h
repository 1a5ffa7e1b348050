#pragma once

#include <QString>

namespace talvo {

// The local file name for a file address: the last segment of the address's path (the query
// left out), percent-decoded. A name must stay inside its folder, so a segment that is empty,
// "." or "..", or that holds "/", "\" or a NUL after decoding, gives "" (no usable name).
// Used for every local file name: content files and background images.
QString getFilenameFromUrl(const QString& url);

}  // namespace talvo

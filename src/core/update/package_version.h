#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace talvo {

// A Debian package version, "[epoch:]upstream[-revision]", read as dpkg reads it: blanks around
// it are dropped, the epoch is the number before the first colon, the revision follows the last
// hyphen. Characters dpkg only warns about (an upstream part that does not start with a digit,
// characters outside its set) are kept and ordered as dpkg orders them.
struct PackageVersion {
    int epoch = 0;
    QByteArray upstream;
    QByteArray revision;

    // The version, or nullopt (with the reason in `error`) for a text dpkg refuses: empty,
    // inner blanks, an epoch that is not a number from 0 to INT_MAX, nothing after the colon,
    // an empty revision or upstream part.
    static std::optional<PackageVersion> parse(const QString& text, QString* error = nullptr);
};

// Orders two versions as `dpkg --compare-versions` does: by epoch, then upstream part, then
// revision, each part compared in runs of non-digits (where "~" sorts before everything, even
// the end of the part, and letters before other characters) and runs of digits (numerically).
// Negative when `a` is lower, 0 when equal, positive when higher; nullopt when either text is not
// a version (dpkg refuses to compare it).
std::optional<int> comparePackageVersions(const QString& a, const QString& b);

}  // namespace talvo

/*
 * Splits version texts into epoch, upstream part and revision, and orders two of them. A
 * comparison parses both sides first, then lets the epoch decide, then the upstream part, then the
 * revision, stopping at the first difference. The two text parts go through the same character
 * walk, which relies on what parsing guarantees: no blanks and no NUL bytes inside.
 */
#include "core/update/package_version.h"

#include <climits>
#include <cstring>

namespace talvo {
namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The weight of one character in a run of non-digits; the end of the text weighs 0.
int order(char c) {
    if (isDigit(c)) {
        return 0;
    }
    if (isAlpha(c)) {
        return c;
    }
    // Below the 0 of an ended text, so "1.0~rc1" comes before "1.0".
    if (c == '~') {
        return -1;
    }
    // The offset lifts punctuation above the letters: "+" weighs 299, "z" only 122. It also keeps
    // the weight positive for non-ASCII bytes where char is signed.
    if (c != '\0') {
        return c + 256;
    }
    return 0;
}

// Compares two upstream parts or two revisions.
int compareParts(const char* a, const char* b) {
    while (*a != '\0' || *b != '\0') {
        // Runs on while either side has a non-digit. If the other side is at a digit or at its
        // end, it weighs 0 and the non-digit never does, so the weights differ and the function
        // returns before a pointer can pass its terminator.
        while ((*a != '\0' && !isDigit(*a)) || (*b != '\0' && !isDigit(*b))) {
            const int ac = order(*a);
            const int bc = order(*b);
            if (ac != bc) {
                return ac - bc;
            }
            ++a;
            ++b;
        }
        // Leading zeros carry no value and would spoil the comparison by length below: "007"
        // equals "7".
        while (*a == '0') {
            ++a;
        }
        while (*b == '0') {
            ++b;
        }
        // Digits are compared in place, never converted, so a long number cannot overflow. For
        // "1.10" against "1.9" the first difference is 1 - 9 = -8, but the left side still has a
        // digit left and wins.
        int firstDifference = 0;
        while (isDigit(*a) && isDigit(*b)) {
            if (firstDifference == 0) {
                firstDifference = *a - *b;
            }
            ++a;
            ++b;
        }
        // The longer run of digits (without leading zeros) is the larger number.
        if (isDigit(*a)) {
            return 1;
        }
        if (isDigit(*b)) {
            return -1;
        }
        if (firstDifference != 0) {
            return firstDifference;
        }
    }
    return 0;
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

}  // namespace

std::optional<PackageVersion> PackageVersion::parse(const QString& text, QString* error) {
    // Writes `error` only on refusal; after a success the caller's string is as it was.
    const auto refuse = [error](const char* reason) -> std::optional<PackageVersion> {
        if (error != nullptr) {
            *error = QString::fromLatin1(reason);
        }
        return std::nullopt;
    };
    const QByteArray bytes = text.toUtf8();
    qsizetype begin = 0;
    qsizetype end = bytes.size();
    while (begin < end && isBlank(bytes[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(bytes[end - 1])) {
        --end;
    }
    const QByteArray version = bytes.mid(begin, end - begin);
    if (version.isEmpty()) {
        return refuse("version string is empty");
    }
    // Only blanks at the edges were dropped above. A NUL inside would end the text early in
    // compareParts(), which reads C strings.
    if (version.contains('\0') || version.contains(' ') || version.contains('\t')) {
        return refuse("version string has embedded spaces");
    }

    PackageVersion result;
    QByteArray rest = version;
    // The first colon splits, so later ones stay in the upstream part.
    const qsizetype colon = version.indexOf(':');
    if (colon >= 0) {
        // As strtol reads it: an optional sign, then decimal digits up to the colon.
        QByteArray epoch = version.left(colon);
        bool negative = false;
        if (!epoch.isEmpty() && (epoch[0] == '+' || epoch[0] == '-')) {
            negative = epoch[0] == '-';
            epoch.remove(0, 1);
        }
        // One sign at most is taken off, so "+-5:1" ends here, as does an epoch that starts with a
        // letter.
        if (epoch.isEmpty() || !isDigit(epoch[0])) {
            return refuse("epoch in version is empty");
        }
        long long value = 0;
        for (const char c : epoch) {
            if (!isDigit(c)) {
                return refuse("epoch in version is not number");
            }
            value = value * 10 + (c - '0');
            // Tested after each digit, so `value` cannot grow far enough to overflow long long:
            // 2147483647 passes, 2147483648 is refused.
            if (value > INT_MAX) {
                return refuse("epoch in version is too big");
            }
        }
        // "-0:1.0" is accepted, with epoch 0.
        if (negative && value != 0) {
            return refuse("epoch in version is negative");
        }
        rest = version.mid(colon + 1);
        if (rest.isEmpty()) {
            return refuse("nothing after colon in version number");
        }
        result.epoch = static_cast<int>(value);
    }
    // The last hyphen splits, so an upstream part may contain hyphens: "1:2.0-rc1-3" gives epoch
    // 1, upstream "2.0-rc1" and revision "3".
    const qsizetype hyphen = rest.lastIndexOf('-');
    if (hyphen >= 0) {
        result.revision = rest.mid(hyphen + 1);
        rest.truncate(hyphen);
        if (result.revision.isEmpty()) {
            return refuse("revision number is empty");
        }
    }
    // Reached by a text such as "-1", where the hyphen leaves nothing in front of it.
    if (rest.isEmpty()) {
        return refuse("upstream version is empty");
    }
    result.upstream = rest;
    return result;
}

std::optional<int> comparePackageVersions(const QString& a, const QString& b) {
    const std::optional<PackageVersion> left = PackageVersion::parse(a);
    const std::optional<PackageVersion> right = PackageVersion::parse(b);
    if (!left || !right) {
        return std::nullopt;
    }
    // The epoch outranks everything after it: "1:1.0" is higher than "9.9", whose epoch is 0.
    if (left->epoch != right->epoch) {
        return left->epoch > right->epoch ? 1 : -1;
    }
    if (const int upstream = compareParts(left->upstream.constData(), right->upstream.constData());
        upstream != 0) {
        return sign(upstream);
    }
    // A missing revision is an empty text, which compares equal to "0", so "1.0" and "1.0-0" are
    // the same version.
    return sign(compareParts(left->revision.constData(), right->revision.constData()));
}

}  // namespace talvo

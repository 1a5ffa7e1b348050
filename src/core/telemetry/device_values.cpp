/*
 * Converts display metrics and system figures into the texts the device report carries. Sizes in
 * pixels pass through decimalText, memory through getFileSizeString, and getDoubleToInt later
 * turns decimal text into whole numbers. The functions keep no state; missing or unusable values
 * are signalled by exceptions, which the caller must handle.
 */
#include "core/telemetry/device_values.h"

#include <QLocale>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/version.h"
#include "platform/system_info.h"

namespace talvo {

QString DeviceValues::devicesDetails() {
    return QStringLiteral("Windows");
}

QString DeviceValues::hardware() {
    return QStringLiteral("windows");
}

QString DeviceValues::osVersionFun() {
    return QString();
}

QString DeviceValues::sdkVersionFun() {
    return QStringLiteral("0");
}

QString DeviceValues::orientationFun(const DisplayMetrics& display) {
    // Strictly wider counts as landscape, so a square 1080 by 1080 display is reported as
    // portrait.
    return display.logicalWidth > display.logicalHeight ? QStringLiteral("landscape")
                                                        : QStringLiteral("portrait");
}

QString DeviceValues::totalPhysicalMemory(const SystemInfo& system) {
    const auto bytes = system.totalPhysicalMemory();
    // An unknown amount throws here, and an amount of 0 throws in getFileSizeString.
    if (!bytes) {
        throw std::runtime_error("the system does not tell its physical memory");
    }
    return getFileSizeString(*bytes);
}

QString DeviceValues::totalVirtualMemory(const SystemInfo& system) {
    const auto bytes = system.totalVirtualMemory();
    if (!bytes) {
        throw std::runtime_error("the system does not tell its virtual memory");
    }
    return getFileSizeString(*bytes);
}

QString DeviceValues::deviceBrandModel(const SystemInfo& system) {
    return system.productName();
}

QString DeviceValues::widthPx(const DisplayMetrics& display) {
    return decimalText(display.logicalWidth * display.devicePixelRatio);
}

QString DeviceValues::heightPx(const DisplayMetrics& display) {
    return decimalText(display.logicalHeight * display.devicePixelRatio);
}

QString DeviceValues::sizeInches(const DisplayMetrics& display) {
    const double r = display.devicePixelRatio;
    const double w = display.logicalWidth * r;
    const double h = display.logicalHeight * r;
    // Assumes 96 logical pixels per inch, not the panel's real density. The ratio cancels out:
    // 1920 by 1080 logical pixels give 2202.9 / 96, so "22.9" at any positive ratio.
    const double inches = std::sqrt(w * w + h * h) / (r * 96.0);
    return QString::number(inches, 'f', 1);
}

QString DeviceValues::appVersion() {
    return QString::fromLatin1(version::kVersion);
}

QString DeviceValues::getDoubleToInt(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        throw std::invalid_argument("not a number: " + text.toStdString());
    }
    return QString::number(std::llround(value));
}

QString DeviceValues::getFileSizeString(quint64 bytes) {
    // The logarithm of 0 is minus infinity, which cannot be converted to a unit index.
    if (bytes == 0) {
        throw std::invalid_argument("a size of 0 bytes has no unit");
    }
    static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb"};
    const double value = static_cast<double>(bytes);
    // The index is the whole part of the base-1024 logarithm: 1536 bytes give 1, and 1.5 rounds to
    // "2kb". The clamp keeps larger sizes in tb. Rounding comes after the unit is chosen, so
    // 1048575 bytes read "1024kb".
    int i = static_cast<int>(std::floor(std::log(value) / std::log(1024.0)));
    i = std::clamp(i, 0, 4);
    const long long whole = std::llround(value / std::pow(1024.0, i));
    return QString::number(whole) + QLatin1String(kUnits[i]);
}

QString DeviceValues::decimalText(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // Whole numbers get a fraction, so 1920 becomes "1920.0". Text with a point or an exponent
    // stays as it is, and the letters n and i catch "nan" and "inf".
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')) &&
        !text.contains(QLatin1Char('n')) && !text.contains(QLatin1Char('i'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

}  // namespace talvo

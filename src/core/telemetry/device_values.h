#pragma once

#include <QString>
#include <QtGlobal>

namespace talvo {

class SystemInfo;

// The primary display as the user interface sees it: logical size and the window's device pixel
// ratio. The core has no user interface of its own, so the screen hands these over.
struct DisplayMetrics {
    double logicalWidth = 0;
    double logicalHeight = 0;
    double devicePixelRatio = 1;
};

// The device values of the device report, each as the text the backend receives. Gatherers that
// depend on the system throw std::runtime_error when the system does not tell.
class DeviceValues {
  public:
    DeviceValues() = delete;

    static QString devicesDetails();  // "Windows"
    static QString hardware();        // "windows"
    static QString osVersionFun();    // "" (never sent)
    static QString sdkVersionFun();   // "0"
    // "landscape" when wider than high, else "portrait".
    static QString orientationFun(const DisplayMetrics& display);
    static QString totalPhysicalMemory(const SystemInfo& system);
    static QString totalVirtualMemory(const SystemInfo& system);
    static QString deviceBrandModel(const SystemInfo& system);
    // Logical size times pixel ratio, as a number with a fraction ("1920.0").
    static QString widthPx(const DisplayMetrics& display);
    static QString heightPx(const DisplayMetrics& display);
    // Diagonal in inches at 96 pixels per inch, one decimal ("22.9").
    static QString sizeInches(const DisplayMetrics& display);
    // The running version (plain version text).
    static QString appVersion();

    // Reads a number and rounds it half away from zero ("22.9" -> "23"). Throws
    // std::invalid_argument when the text is not a number.
    static QString getDoubleToInt(const QString& text);
    // Bytes in the largest unit that leaves a whole part, rounded, unit appended without a blank:
    // 1000 -> "1000b", 1600 -> "2kb", 16 GiB -> "16gb". Throws std::invalid_argument for 0.
    static QString getFileSizeString(quint64 bytes);
    // A double as its shortest text, with ".0" when it has no fraction.
    static QString decimalText(double value);
};

}  // namespace talvo

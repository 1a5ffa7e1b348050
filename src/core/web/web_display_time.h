#pragma once

#include <QString>
#include <chrono>

namespace talvo {

// How long the web-based screens show an item, from the row's `duration` text.
class WebDisplayTime {
  public:
    static constexpr std::chrono::seconds kWebFallback{60};
    static constexpr std::chrono::seconds kWebMinimum{6};
    static constexpr std::chrono::seconds kPdfPageFallback{5};

    // Template pages and web pages: whole seconds; 60 when not a whole number or below 6.
    static std::chrono::seconds templateOrWebPage(const QString& duration);
    // YouTube items: whole seconds; 60 when not a whole number (no lower bound). A zero or
    // negative value would end the item at once; it also gives 60.
    static std::chrono::seconds youtube(const QString& duration);
    // Each page of a PDF: whole seconds; 5 when not a whole number (or not positive).
    static std::chrono::seconds pdfPage(const QString& duration);
};

}  // namespace talvo

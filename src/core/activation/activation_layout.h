#pragma once

#include <QString>

namespace talvo {

// The activation page's layout: "flat" on a wide, low screen, "normal" otherwise. The screen's
// size in logical units is divided once more by the device pixel ratio before the comparison.
class ActivationLayout {
  public:
    ActivationLayout() = delete;

    static constexpr char kFlat[] = "flat";
    static constexpr char kNormal[] = "normal";

    static QString layoutMode(double logicalWidth, double logicalHeight, double devicePixelRatio);
};

}  // namespace talvo

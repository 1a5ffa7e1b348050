#include "core/activation/activation_layout.h"

namespace talvo {

QString ActivationLayout::layoutMode(double logicalWidth, double logicalHeight,
                                     double devicePixelRatio) {
    // A ratio that is not a positive number (a screen not yet known) counts as 1.
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const double width = logicalWidth / ratio;
    const double height = logicalHeight / ratio;
    return QLatin1String(width > 900 && height <= 900 ? kFlat : kNormal);
}

}  // namespace talvo

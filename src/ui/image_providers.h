#pragma once

class QQmlEngine;

namespace talvo {

// Gives the engine the player's image providers ("qrcode", "pdfpage", "content") and sets the
// process-wide limit of decoded picture sizes.
void addImageProviders(QQmlEngine& engine);

}  // namespace talvo

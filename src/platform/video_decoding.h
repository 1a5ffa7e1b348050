#pragma once

#include <QStringList>

namespace talvo {

// The files of the shared libraries this process has loaded now, so that the hardware video
// decoder in use can be named by its driver; empty where the system does not tell.
QStringList loadedLibraries();

// Video players made from now on decode in software: the hardware decoders that the media
// back end tries (VA-API, VDPAU, CUDA) find no device. Call it on the main thread, between two
// players.
void disableHardwareVideoDecoding();

}  // namespace talvo

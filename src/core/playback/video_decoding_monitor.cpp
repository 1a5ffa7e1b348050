/*
 * Keeps one record per showing of a video, keyed by partition id and showing id, and turns the
 * view's reports into log lines, a status text and a one-way switch to software decoding.
 * started() makes the record, the first frameShown() fixes its decoder and starts its time, and
 * ended(), or failed() when it returns true, removes it. Reports for an unknown key are ignored.
 * The first frame and each removal lead to announce(), which calls out only when the text differs
 * from the last one.
 */
#include "core/playback/video_decoding_monitor.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/runtime/logging.h"

namespace talvo {

VideoDecodingMonitor::VideoDecodingMonitor(Services services) : m_services(std::move(services)) {
    if (m_services.clock == nullptr || m_services.timers == nullptr) {
        throw std::invalid_argument("VideoDecodingMonitor needs a clock and timers");
    }
}

VideoDecodingMonitor::Showing* VideoDecodingMonitor::find(const QString& partitionId,
                                                          std::uint64_t showingId) {
    const auto found = m_showings.find(Key(partitionId, showingId));
    return found == m_showings.end() ? nullptr : &found->second;
}

void VideoDecodingMonitor::started(const QString& partitionId, std::uint64_t showingId,
                                   const QString& contentId) {
    // Makes the record or finds the one already under this key; the assignment below then resets
    // all of it, the hourly timer included.
    Showing& showing = m_showings[Key(partitionId, showingId)];
    showing = Showing{};
    showing.contentId = contentId;
    // The map is sorted by key, so the order of starting has to be kept in the record itself.
    showing.order = m_nextOrder++;
}

void VideoDecodingMonitor::frameRate(const QString& partitionId, std::uint64_t showingId,
                                     double framesPerSecond) {
    Showing* showing = find(partitionId, showingId);
    // Zero, negative, infinite and NaN rates leave the stored rate as it is, so logFrames() never
    // rounds a non-finite product.
    if (showing != nullptr && std::isfinite(framesPerSecond) && framesPerSecond > 0) {
        showing->framesPerSecond = framesPerSecond;
    }
}

void VideoDecodingMonitor::frameShown(const QString& partitionId, std::uint64_t showingId,
                                      bool hardware) {
    Showing* showing = find(partitionId, showingId);
    if (showing == nullptr) {
        return;
    }
    // Counted before the decoder check, so the first frame is part of the total.
    ++showing->frames;
    if (showing->decoderKnown) {
        return;
    }
    // The first frame: it tells the decoder, and the time on screen counts from it.
    showing->decoderKnown = true;
    showing->hardware = hardware;
    showing->sinceMs = m_services.clock->monotonicMs();
    QString kind;
    if (hardware) {
        // An empty name gets a general text instead, so a known decoder is never blank in the log
        // or the status text.
        kind = m_services.hardwareKind ? m_services.hardwareKind() : QString();
        showing->decoder = kind.isEmpty() ? QStringLiteral("a hardware decoder") : kind;
    } else {
        showing->decoder = QStringLiteral("software");
    }
    qCInfo(lcPlayback).noquote()
        << QStringLiteral("video %1: decoded by %2").arg(showing->contentId, showing->decoder);
    // The callback owns a copy of the key and looks the record up each time; the reference
    // parameters end with this call, and the pointer with the record.
    const Key key(partitionId, showingId);
    showing->hourly = m_services.timers->periodic(kFramesLineInterval, [this, key] {
        if (Showing* s = find(key.first, key.second)) {
            logFrames(*s);
        }
    });
    announce();
}

void VideoDecodingMonitor::logFrames(Showing& showing) {
    const std::int64_t nowMs = m_services.clock->monotonicMs();
    if (showing.sinceMs < 0) {
        qCInfo(lcPlayback).noquote()
            << QStringLiteral("video %1: no frame shown").arg(showing.contentId);
        return;
    }
    const double seconds = static_cast<double>(nowMs - showing.sinceMs) / 1000.0;
    if (showing.framesPerSecond > 0) {
        // For example, 29.97 frames per second over 10 s give 299.7, so 300 frames are expected.
        const auto expected =
            static_cast<std::int64_t>(std::llround(showing.framesPerSecond * seconds));
        qCInfo(lcPlayback).noquote() << QStringLiteral("video %1: %2 of %3 frames shown")
                                            .arg(showing.contentId)
                                            .arg(showing.frames)
                                            .arg(expected);
    } else {
        qCInfo(lcPlayback).noquote()
            << QStringLiteral("video %1: %2 frames shown in %3 s (frame rate unknown)")
                   .arg(showing.contentId)
                   .arg(showing.frames)
                   .arg(seconds, 0, 'f', 1);
    }
    // The next line covers only what follows: a video of 90 minutes gets one line after 60 minutes
    // and, at its end, one for the last 30.
    showing.frames = 0;
    showing.sinceMs = nowMs;
}

bool VideoDecodingMonitor::failed(const QString& partitionId, std::uint64_t showingId,
                                  const QString& reason) {
    Showing* showing = find(partitionId, showingId);
    // The hardware flag is false until a first frame sets it, so a failure before that also
    // returns false.
    if (showing == nullptr || !showing->hardware || m_softwareOnly) {
        return false;
    }
    logFrames(*showing);
    qCWarning(lcPlayback).noquote()
        << QStringLiteral("video %1: hardware decoding failed (%2): software from now")
               .arg(showing->contentId, reason.isEmpty() ? QStringLiteral("player error") : reason);
    // Set before the callback runs, so softwareOnly() already answers true inside it.
    m_softwareOnly = true;
    if (m_services.useSoftware) {
        m_services.useSoftware();
    }
    // Erased before announce(), so the new status text leaves this showing out. A later ended()
    // for the same key finds nothing and logs no second line.
    m_showings.erase(Key(partitionId, showingId));
    announce();
    return true;
}

void VideoDecodingMonitor::ended(const QString& partitionId, std::uint64_t showingId) {
    const auto found = m_showings.find(Key(partitionId, showingId));
    if (found == m_showings.end()) {
        return;
    }
    logFrames(found->second);
    m_showings.erase(found);
    announce();
}

QString VideoDecodingMonitor::decodingOnScreen() const {
    std::vector<const Showing*> shown;
    for (const auto& [key, showing] : m_showings) {
        if (showing.decoderKnown) {
            shown.push_back(&showing);
        }
    }
    std::sort(shown.begin(), shown.end(),
              [](const Showing* a, const Showing* b) { return a->order < b->order; });
    QStringList names;
    for (const Showing* showing : shown) {
        // Each decoder is named once, at its earliest showing: VA-API, software, VA-API becomes
        // "VA-API, software".
        if (!names.contains(showing->decoder)) {
            names.append(showing->decoder);
        }
    }
    return names.join(QStringLiteral(", "));
}

void VideoDecodingMonitor::announce() {
    const QString now = decodingOnScreen();
    if (now == m_lastAnnounced) {
        return;
    }
    // Stored before the call, so a nested announce() compares with the new text.
    m_lastAnnounced = now;
    if (m_services.decodingChanged) {
        m_services.decodingChanged(now);
    }
}

QString VideoDecodingMonitor::hardwareKindFromModules(const QStringList& paths) {
    // VA drivers are "<name>_drv_video.so" (iHD, i965, radeonsi, nouveau...); VDPAU drivers
    // "libvdpau_<name>.so" in a vdpau folder; NVIDIA's decoder comes with libcuda or libnvcuvid.
    static const QRegularExpression vaapi(QStringLiteral("/[^/]+_drv_video\\.so"));
    // The underscore matters: "/libvdpau_nvidia.so" matches, while the general loader
    // "/libvdpau.so.1" does not.
    static const QRegularExpression vdpau(QStringLiteral("/libvdpau_[^/]+\\.so"));
    static const QRegularExpression cuda(QStringLiteral("/lib(cuda|nvcuvid)\\.so"));
    // The kinds form the outer loop, so their order decides and not that of the paths: with
    // libcuda.so listed before iHD_drv_video.so the result is still "VA-API".
    for (const auto& [pattern, name] :
         {std::pair{&vaapi, "VA-API"}, std::pair{&vdpau, "VDPAU"}, std::pair{&cuda, "CUDA"}}) {
        for (const QString& path : paths) {
            if (pattern->match(path).hasMatch()) {
                return QString::fromLatin1(name);
            }
        }
    }
    return {};
}

}  // namespace talvo

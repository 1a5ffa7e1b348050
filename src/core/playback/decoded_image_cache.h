#pragma once

#include <QHash>
#include <QString>
#include <cstdint>
#include <list>
#include <optional>
#include <utility>

namespace talvo {

// The application's cache of decoded images, keyed by file path, limited both in count and in
// bytes; the least recently used image leaves first. An image larger than the byte limit is
// never kept. `Image` is the view's decoded picture (a QImage in the user interface); the core
// only accounts for it, so it stays free of the graphics modules.
template <class Image>
class DecodedImageCache {
  public:
    static constexpr int kDefaultMaxImages = 50;
    static constexpr std::int64_t kDefaultMaxBytes = 52'428'800;  // 50 MiB

    explicit DecodedImageCache(int maxImages = kDefaultMaxImages,
                               std::int64_t maxBytes = kDefaultMaxBytes)
        : m_maxImages(maxImages), m_maxBytes(maxBytes) {}

    // Keeps (or replaces) the image of `path`, costing `bytes`. Returns whether it was kept.
    bool insert(const QString& path, Image image, std::int64_t bytes) {
        remove(path);
        if (bytes < 0 || bytes > m_maxBytes || m_maxImages <= 0) {
            return false;
        }
        m_order.push_front(Entry{path, std::move(image), bytes});
        m_index.insert(path, m_order.begin());
        m_bytes += bytes;
        while (static_cast<int>(m_order.size()) > m_maxImages || m_bytes > m_maxBytes) {
            evictOldest();
        }
        return true;
    }

    // The image of `path`, which becomes the most recently used; none when not kept.
    std::optional<Image> find(const QString& path) {
        const auto found = m_index.constFind(path);
        if (found == m_index.constEnd()) {
            return std::nullopt;
        }
        m_order.splice(m_order.begin(), m_order, found.value());
        return m_order.front().image;
    }

    bool contains(const QString& path) const { return m_index.contains(path); }

    void remove(const QString& path) {
        const auto found = m_index.find(path);
        if (found == m_index.end()) {
            return;
        }
        m_bytes -= found.value()->bytes;
        m_order.erase(found.value());
        m_index.erase(found);
    }

    void clear() {
        m_order.clear();
        m_index.clear();
        m_bytes = 0;
    }

    int count() const { return static_cast<int>(m_order.size()); }
    std::int64_t bytes() const { return m_bytes; }
    int maxImages() const { return m_maxImages; }
    std::int64_t maxBytes() const { return m_maxBytes; }

  private:
    struct Entry {
        QString path;
        Image image;
        std::int64_t bytes;
    };

    void evictOldest() {
        const Entry& oldest = m_order.back();
        m_bytes -= oldest.bytes;
        m_index.remove(oldest.path);
        m_order.pop_back();
    }

    int m_maxImages;
    std::int64_t m_maxBytes;
    std::int64_t m_bytes = 0;
    std::list<Entry> m_order;  // most recently used first
    QHash<QString, typename std::list<Entry>::iterator> m_index;
};

}  // namespace talvo

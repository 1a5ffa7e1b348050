#pragma once

#include <QString>

namespace talvo {

// Texts kept across runs under settings keys (the widget screens' last good page and script).
class TextStore {
  public:
    virtual ~TextStore() = default;
    // The text under `key`, or "" when there is none.
    virtual QString text(const QString& key) const = 0;
    virtual void setText(const QString& key, const QString& value) = 0;
};

}  // namespace talvo

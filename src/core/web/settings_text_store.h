#pragma once

#include "core/web/text_store.h"

namespace talvo {

// TextStore on the player's settings store (CacheHelper).
class SettingsTextStore final : public TextStore {
  public:
    QString text(const QString& key) const override;
    void setText(const QString& key, const QString& value) override;
};

}  // namespace talvo

/*
 * Passes text reads and writes straight to CacheHelper under the same key, keeping no copy itself.
 */
#include "core/web/settings_text_store.h"

#include "core/settings/cache_helper.h"

namespace talvo {

QString SettingsTextStore::text(const QString& key) const {
    return CacheHelper::getString(key);
}

void SettingsTextStore::setText(const QString& key, const QString& value) {
    CacheHelper::setString(key, value);
}

}  // namespace talvo

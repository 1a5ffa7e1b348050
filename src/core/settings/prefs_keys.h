#pragma once

#include <QString>
#include <array>

// Names of the settings the player keeps (see CacheHelper). Values are text unless marked as a
// truth value.
namespace talvo::prefs {

inline constexpr char kUuIdRandomGenerate[] = "uuIdRandomGenerate";  // device identity shown as QR
inline constexpr char kId[] = "id";                                  // device id at the backend
inline constexpr char kCompany[] = "company";
inline constexpr char kName[] = "name";
inline constexpr char kPlayerAppVersion[] = "player_app_version";
inline constexpr char kIsActivate[] = "is_activate";               // truth value
inline constexpr char kIsDeviceInfoAdded[] = "isDeviceInfoAdded";  // truth value; never written
inline constexpr char kBearerToken[] = "bearerToken";              // secret
inline constexpr char kExpireDate[] = "expireDate";
inline constexpr char kRefreshToken[] = "refreshToken";                // secret
inline constexpr char kImageBackGroundType[] = "imageBackGroundType";  // truth value
inline constexpr char kImageBackGround[] = "imageBackGround";
inline constexpr char kStoredLogs[] = "storedLogs";  // JSON array of activity-log documents
inline constexpr char kHtmlClock[] = "htmlClock";
inline constexpr char kJsClock[] = "jsClock";
inline constexpr char kHtmlWeather[] = "htmlWeather";
inline constexpr char kJsWeather[] = "jsWeather";
inline constexpr char kHtmlRss[] = "htmlRss";
inline constexpr char kJsRss[] = "jsRss";

// Kept protected at rest and registered with the log redaction.
inline constexpr std::array<const char*, 2> kSecretKeys{kBearerToken, kRefreshToken};

// Removed together when the device loses its activation.
inline constexpr std::array<const char*, 9> kActivationKeys{kId,
                                                            kCompany,
                                                            kName,
                                                            kPlayerAppVersion,
                                                            kIsActivate,
                                                            kIsDeviceInfoAdded,
                                                            kBearerToken,
                                                            kImageBackGround,
                                                            kImageBackGroundType};

inline bool isSecret(const QString& key) {
    for (const char* secret : kSecretKeys) {
        if (key == QLatin1String(secret)) {
            return true;
        }
    }
    return false;
}

}  // namespace talvo::prefs

#pragma once

#include <QString>
#include <QVariantMap>

namespace talvo {

// One row of "contTable": one content item of a partition.
struct ContentModel {
    QString contentId;
    QString scheduleTimeStamp;
    QString contentName;
    QString partitionId;
    QString fileName;
    QString fileType;
    QString fileLocalPath;
    QString fileFormat;
    QString scheduleId;
    QString scheduleName;
    QString url;
    QString signedUrl;
    QString fileSize;
    QString duration;
    QString transition;
    QString startTransition;
    QString endTransition;
    QString volume;
    bool isSupportContent = false;
    QString htmlUrl;
    QString scriptUrl;
    QString latitude;
    QString longitude;
    QString temperature;
    QString backgroundColor;
    QString textColor;
    QString timeZone;
    QString rssDisplayType;
    QString rssFeedUrl;
    QString htmlContent;
    QString htmlStyle;
    QString templateContent;
    QString contentAction;
    QString volumePlayRangeType;
    QString volumePlayRange;
    QString orientation;
    // The item's place in its partition's list as the backend sent it (0 first); a partition
    // plays its rows in this order.
    int position = 0;

    // Keys are exactly the column names; truth values as the integers 1 and 0.
    QVariantMap toMap() const;
    // Throws std::runtime_error when a text column is missing or NULL.
    static ContentModel fromMap(const QVariantMap& map);

    bool operator==(const ContentModel&) const = default;
};

}  // namespace talvo

#include "core/schedule/content_changes.h"

#include <QSet>
#include <QStringList>
#include <utility>

#include "core/backend/content_folder.h"
#include "core/backend/url_file_name.h"
#include "core/model/json_text.h"
#include "core/runtime/logging.h"
#include "core/schedule/content_kinds.h"
#include "core/schedule/fetch_local_schedule_isolate_manager.h"
#include "core/store/local_data_base.h"

namespace talvo {
namespace {

namespace kinds = content_kinds;
using Json = nlohmann::ordered_json;

[[noreturn]] void refuse(const char* field, const char* problem) {
    throw ContentUpdateError(std::string("content update: \"") + field + "\" " + problem);
}

// A text field: `fallback` when absent; null or another type is refused.
QString textField(const Json& payload, const char* field, const std::optional<QString>& fallback) {
    const auto it = payload.find(field);
    if (it == payload.end()) {
        if (!fallback) {
            refuse(field, "is missing");
        }
        return *fallback;
    }
    if (!it->is_string()) {
        refuse(field, "is not a text");
    }
    return QString::fromStdString(it->get<std::string>());
}

// A field of any type turned into text: "0" when absent, "null" for null.
QString anyAsText(const Json& payload, const char* field) {
    const auto it = payload.find(field);
    if (it == payload.end()) {
        return QStringLiteral("0");
    }
    if (it->is_string()) {
        return QString::fromStdString(it->get<std::string>());
    }
    if (it->is_number_float()) {
        return realNumberText(it->get<double>());
    }
    return QString::fromUtf8(jsonText(*it));
}

bool isDownloadable(const QString& kind) {
    return kind == QLatin1String(kinds::kImage) || kind == QLatin1String(kinds::kVideo) ||
           kind == QLatin1String(kinds::kPdf) || kind == QLatin1String(kinds::kTemplateHtmlContent);
}

}  // namespace

ContentChanges::ContentUpdate ContentChanges::ContentUpdate::fromPayload(const Json& payload) {
    if (!payload.is_object()) {
        throw ContentUpdateError("content update: the payload is not an object");
    }
    ContentUpdate update;
    update.contentId = textField(payload, "content_id", std::nullopt);
    update.fileType = textField(payload, "file_type", std::nullopt);
    update.url = textField(payload, "url", QString());
    update.signedUrl = textField(payload, "signed_url", QString());
    update.volume = anyAsText(payload, "volume");
    update.duration = anyAsText(payload, "duration");
    const QString format = kinds::getUrlFormat(update.fileType);
    update.kind =
        format == QLatin1String(kinds::kWidget)
            ? kinds::widgetKind(textField(payload, "html_url", QString()), update.fileType)
            : format;
    if (kinds::isTemplateKind(update.kind)) {
        const auto list = payload.find("template_content");
        if (list != payload.end()) {
            if (!list->is_array()) {
                refuse("template_content", "is not a list");
            }
            try {
                update.templateContent =
                    record::readValue<QList<TemplateContent>>(*list, record::Path{});
            } catch (const std::exception& error) {
                throw ContentUpdateError(std::string("content update: \"template_content\": ") +
                                         error.what());
            }
        }
        update.scriptUrl = textField(payload, "script_url", QString());
        update.htmlUrl = textField(payload, "html_url", QString());
        const auto style = payload.find("html_style");
        if (style == payload.end()) {
            refuse("html_style", "is missing");
        }
        if (!style->is_object()) {
            refuse("html_style", "is not an object");
        }
        update.htmlStyle = *style;
    }
    return update;
}

QVariantMap ContentChanges::ContentUpdate::columns(const QString& fileName) const {
    const bool isTemplate = kinds::isTemplateKind(kind);
    const bool isWeb = kinds::isWebKind(kind);
    QVariantMap values;
    values.insert(QStringLiteral("fileName"), isTemplate || isWeb ? QString() : fileName);
    values.insert(QStringLiteral("fileType"), kinds::getUrlType(fileType));
    values.insert(QStringLiteral("fileLocalPath"),
                  isTemplate ? QString() : (isWeb ? url : ContentFolder::localPath(fileName)));
    values.insert(QStringLiteral("fileFormat"), kind);
    values.insert(QStringLiteral("volume"), volume);
    values.insert(QStringLiteral("duration"), duration);
    values.insert(QStringLiteral("url"), url);
    values.insert(QStringLiteral("scriptUrl"), isTemplate ? scriptUrl : QString());
    values.insert(QStringLiteral("htmlUrl"), isTemplate ? htmlUrl : QString());
    values.insert(QStringLiteral("htmlStyle"), isTemplate && !htmlStyle.empty()
                                                   ? QString::fromUtf8(jsonText(htmlStyle))
                                                   : QString());
    values.insert(QStringLiteral("templateContent"),
                  isTemplate && !templateContent.isEmpty()
                      ? QString::fromUtf8(listToJsonText(templateContent))
                      : QString());
    values.insert(QStringLiteral("signedUrl"), signedUrl);
    return values;
}

ContentChanges::ContentChanges(Hooks hooks) : m_hooks(std::move(hooks)) {
    if (m_hooks.runner == nullptr) {
        throw std::invalid_argument("ContentChanges needs the schedule runner");
    }
}

LocalDataBase& ContentChanges::database() {
    if (!m_db.isOpen()) {
        m_db.initializeDatabase();
    }
    return m_db;
}

void ContentChanges::cancelSchedule(const QString& scheduleId) {
    // The runner reads every row when it selects again below; here it is enough to know that
    // there is one.
    LocalDataBase& db = database();
    if (db.hasSchedules()) {
        db.cancelSchedule(scheduleId);
    }
    if (m_hooks.scheduleOnScreen && m_hooks.scheduleOnScreen() == scheduleId &&
        m_hooks.finishSchedule) {
        m_hooks.finishSchedule();
    }
    m_hooks.runner->addSchedule(QStringLiteral("cancel"), scheduleId);
    if (m_hooks.collectedSchedules != nullptr) {
        // Every occurrence: one left behind would come back uncancelled with the next ingestion.
        m_hooks.collectedSchedules->removeIf(
            [&](const ScheduleModel& schedule) { return schedule.scheduleId() == scheduleId; });
    }
}

void ContentChanges::updateContent(const Json& payload) {
    const ContentUpdate update = ContentUpdate::fromPayload(payload);
    LocalDataBase& db = database();
    const QList<ContentModel> before = db.singleContent(update.contentId);
    // The item's earlier file: only a file item has one (a web item's path is its address), and
    // it is found by its name in the content folder, never by a stored path.
    const QString oldFileName = before.isEmpty() ? QString() : before.first().fileName;

    QString fileName;
    if (!kinds::isTemplateKind(update.kind) && !kinds::isWebKind(update.kind)) {
        fileName = getFilenameFromUrl(update.signedUrl);
        if (fileName.isEmpty()) {
            throw ContentUpdateError("content update: \"signed_url\" names no usable file");
        }
        ContentFolder::ensure();
    }

    db.updateContent(update.contentId, update.columns(fileName));

    // The earlier file goes once nothing needs it: other items, schedules or partitions may
    // share it, and a partition may still show it (then the next housekeeping takes it).
    if (!oldFileName.isEmpty() && oldFileName != fileName) {
        QSet<QString> needed = ContentFolder::fileNamesOf(db.storedFileReferences());
        needed.unite(ContentFilesInUse::heldNames());
        if (!needed.contains(oldFileName)) {
            ContentFolder::removeFile(ContentFolder::localPath(oldFileName));
        }
    }

    // Every row of the item is announced (the runner keeps to the schedule it plays): at once
    // when it needs no download, by the download manager once its file is stored otherwise. The
    // file is fetched even when one of its name is present: the backend may have replaced it
    // under the same name.
    QList<ContentModel> toFetch;
    for (const ContentModel& row : db.singleContent(update.contentId)) {
        if (isDownloadable(row.fileFormat) && !row.fileName.isEmpty()) {
            toFetch.append(row);
            continue;
        }
        m_hooks.runner->getContentPlayFunction(row.contentId, row.fileFormat, row.partitionId,
                                               row.scheduleId, row.scheduleTimeStamp,
                                               QStringLiteral("update"));
    }
    if (!toFetch.isEmpty()) {
        if (m_hooks.downloadFilesSequentially) {
            m_hooks.downloadFilesSequentially(toFetch, QStringLiteral("update"));
        } else {
            qCWarning(lcSchedule) << "updated item" << update.contentId
                                  << "waits for its file: no download manager is set";
        }
    }
}

void ContentChanges::deleteContent(const QString& contentId) {
    LocalDataBase& db = database();
    const QString onScreen = m_hooks.scheduleOnScreen ? m_hooks.scheduleOnScreen() : QString();
    QList<ContentModel> shown;
    QStringList partitions;
    for (const ContentModel& row : db.singleContent(contentId)) {
        if (row.scheduleId == onScreen && !partitions.contains(row.partitionId)) {
            partitions.append(row.partitionId);
            shown.append(row);
        }
    }
    if (shown.isEmpty()) {
        return;
    }
    db.deleteSingleContent(contentId);
    if (!m_hooks.getUpdateContentList) {
        return;
    }
    for (const ContentModel& row : std::as_const(shown)) {
        m_hooks.getUpdateContentList(FetchLocalScheduleIsolateManager::contentChangeNotice(
            contentId, QStringLiteral("delete"), row.partitionId, row.fileFormat));
    }
}

}  // namespace talvo

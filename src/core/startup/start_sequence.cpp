/*
 * Runs the start-up steps in a fixed order through one helper, `step`, which turns an exception
 * into a recorded step name and error. After a failure the helper skips every later step, so run()
 * needs no checks between them. The last step gives the crash reporter a callback that runs the
 * user interface, and the result depends on that callback finishing.
 */
#include "core/startup/start_sequence.h"

#include "core/backend/download_limits.h"
#include "core/runtime/error_guard.h"
#include "core/runtime/logging.h"
#include "core/runtime/tls.h"
#include "core/settings/cache_helper.h"
#include "core/startup/app_config.h"
#include "core/startup/crash_reporter.h"
#include "core/startup/paths.h"
#include "core/store/local_data_base.h"

namespace talvo {

StartSequence::StartSequence() = default;
// Defined here because deleting through the unique_ptr needs the complete CrashReporter type,
// which the header only declares.
StartSequence::~StartSequence() = default;

bool StartSequence::run(const PlayerConfig& config, const std::function<void()>& appRunner) {
    // Registered before the first step, so the passwords are known to logging::redact() when a
    // step's error is logged.
    logging::registerSecret(config.mqttPassword);
    logging::registerSecret(config.app.elasticLogPassword);

    const auto step = [this](const char* name, const std::function<void()>& body) {
        if (!m_failedStep.isEmpty()) {
            return false;
        }
        try {
            body();
            return true;
        } catch (const std::exception& e) {
            m_failedStep = QString::fromUtf8(name);
            m_error = QString::fromUtf8(e.what());
            qCCritical(lcStartup).noquote()
                << "start-up stopped at" << m_failedStep << ":" << logging::redact(m_error);
            ErrorGuard::report(std::current_exception(), name);
            return false;
        }
    };

    step("settings", [] {
        // A false result only costs the stored settings and start-up goes on; an exception would
        // end the sequence.
        if (!CacheHelper::init()) {
            qCWarning(lcStartup) << "the settings file could not be read; starting with empty "
                                    "settings";
        }
    });
    step("https", [&] { tls::setExtraCaFile(config.caFile); });
    step("downloads", [&] {
        // Starts from the current limits so that fields not set here keep their values.
        DownloadLimits limits = DownloadLimits::current();
        limits.reserveBytes = config.downloadReserveBytes;
        limits.maxUnannouncedBytes = config.downloadMaxBytes;
        DownloadLimits::set(limits);
    });
    step("configuration", [&] { AppConfig::create(config.app); });
    step("database", [] {
        LocalDataBase database;
        database.initializeDatabase();
        qCInfo(lcStartup).noquote() << "database:" << LocalDataBase::defaultFilePath();
    });
    bool started = false;
    step("crash reporting", [&] {
        m_crashReporter = std::make_unique<CrashReporter>();
        CrashReporter::Options options;
        options.dsn = config.crashReportDsn;
        options.crashDir = Paths::crashDir();
        m_crashReporter->init(options, [&] {
            if (appRunner) {
                appRunner();
            }
            // Set after appRunner returns, so run() gives false if it throws or init() does not
            // call back. An empty appRunner still counts as started.
            started = true;
        });
    });
    return started && m_failedStep.isEmpty();
}

}  // namespace talvo

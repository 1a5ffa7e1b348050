#pragma once

#include <gtest/gtest.h>

#include <QDateTime>
#include <QString>
#include <ostream>
#include <vector>

#include "support/schedule_world.h"

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace talvo::test {

// "HH:mm" or "HH:mm:ss" on 2024-06-03 UTC, or a full ISO text.
inline QDateTime t(const char* text) {
    QString value = QString::fromLatin1(text);
    if (!value.contains(u'T')) {
        if (value.size() == 5) {
            value += QStringLiteral(":00");
        }
        value = QStringLiteral("2024-06-03T") + value + u'Z';
    }
    return QDateTime::fromString(value, Qt::ISODateWithMs);
}

struct ExpectedPlay {
    QString scheduleId;
    QDateTime start;
    QDateTime end;  // invalid: still on screen
};

// Each play starts and ends no earlier than expected and less than a second later, in order,
// nothing missing, nothing extra.
inline void expectPlays(const ScheduleWorld& world, const std::vector<ExpectedPlay>& expected) {
    const auto plays = world.plays();
    const std::string described = world.describePlays().toStdString();
    ASSERT_EQ(plays.size(), expected.size()) << described;
    for (std::size_t i = 0; i < plays.size(); ++i) {
        const auto& actual = plays[i];
        const auto& wanted = expected[i];
        EXPECT_EQ(actual.scheduleId, wanted.scheduleId) << "play " << i << "\n" << described;
        const qint64 startLateMs = wanted.start.msecsTo(actual.start);
        EXPECT_TRUE(startLateMs >= 0 && startLateMs < 1000)
            << "play " << i << " starts " << startLateMs << " ms after "
            << utcText(wanted.start).toStdString() << "\n"
            << described;
        if (!wanted.end.isValid()) {
            EXPECT_FALSE(actual.end.isValid()) << "play " << i << " ended\n" << described;
            continue;
        }
        ASSERT_TRUE(actual.end.isValid()) << "play " << i << " never ended\n" << described;
        const qint64 endLateMs = wanted.end.msecsTo(actual.end);
        EXPECT_TRUE(endLateMs >= 0 && endLateMs < 1000)
            << "play " << i << " ends " << endLateMs << " ms after "
            << utcText(wanted.end).toStdString() << "\n"
            << described;
    }
}

}  // namespace talvo::test

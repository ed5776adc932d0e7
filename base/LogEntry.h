#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

#include <deque>

enum class LogEntryType { info, data, buttonPress, error, apiResponse };

// One line of the on-screen log. Fixed when made; identified by `id`.
struct LogEntry {
    // Given by the log it is appended to, from 1, one more for each line: no other line of that
    // log in this run has it.
    quint64 id = 0;
    QDateTime timestamp;
    QString message;
    LogEntryType type = LogEntryType::info;
    // A server answer's round trip, from the press to its outcome, in microseconds; -1 for
    // every other line.
    qint64 roundTripUs = -1;
    // A press's "Received" line: the press's button ('1' or '2'), so the view can show it in the
    // button's colour; null for every other line, a stray byte's too.
    QChar button{};
};

// Appending and dropping the oldest are both O(1) and indices stay cheap.
using LogEntries = std::deque<LogEntry>;

Q_DECLARE_METATYPE(LogEntry)
Q_DECLARE_METATYPE(LogEntries)

// A line some operation wants in the log, before it is stamped.
struct LogLine {
    QString message;
    LogEntryType type = LogEntryType::info;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

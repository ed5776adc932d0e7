#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <functional>

// The record of every press, to settle "who pressed first?" after the game: one CSV file a day
// (local date) in its directory, a row a press, each row written in one go when the press's
// outcome is known, so that a crash or a pulled plug loses nothing written before.
class PressRecord {
public:
    struct Row {
        QDateTime readAt{}; // when the press's byte was read (UTC)
        QString port{};
        QString button{};   // "1" or "2"
        QString outcome{};  // notified, server_error, failed, cancelled, not_sent
        int httpStatus = 0; // 0: no answer
        QString player{};
        qint64 clients = -1;     // -1: none
        qint64 roundTripUs = -1; // -1: none
        QString message{};       // the outcome's log lines, one a line
        quint64 question = 0;    // the question being played when it was read
    };

    // What is said when the record cannot be written, once until it can be again.
    using Problem = std::function<void(const QString& message)>;

    static const QString header;

    // $XDG_DATA_HOME/tapwarden, else ~/.local/share/tapwarden.
    static QString defaultDirectory();
    // "presses-YYYY-MM-DD.csv"
    static QString fileName(const QDate& day);
    // `row` as one CSV record without its line end: the time in ISO 8601 local time with
    // milliseconds and offset, fields quoted as RFC 4180 asks where they need it.
    static QString csvLine(const Row& row);
    static QString csvField(const QString& text);
    // The player's field: as csvField(), but a name a spreadsheet would run as a formula starts
    // with an apostrophe.
    static QString playerField(const QString& player);

    // Says at once if `directory` cannot be made or written to.
    PressRecord(QString directory, Problem problem);
    ~PressRecord();
    PressRecord(const PressRecord&) = delete;
    PressRecord& operator=(const PressRecord&) = delete;

    const QString& directory() const { return m_directory; }

    // Main thread (local time is worked out here): appends `row` to the file of its local day,
    // the header first in a new file.
    void add(const Row& row);

private:
    bool openFor(const QDate& day);
    void report(const QString& path, const QString& reason);

    const QString m_directory;
    const Problem m_problem;
    int m_fd = -1; // the file of m_day, open for appending
    QDate m_day;
    bool m_failing = false; // a problem has been told, and nothing written since
};

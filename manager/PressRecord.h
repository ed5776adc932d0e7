#pragma once

#include "base/PressOutcome.h"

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
        qint64 clients = -1;      // -1: none
        qint64 roundTripUs = -1;  // -1: none
        QString message{};        // the outcome's log lines, one a line
        QString pressId{};        // unique across runs, as the server got it (Idempotency-Key)
        int sends = 0;            // times its request was written: 0 the server cannot have it
        quint64 presses = 1;      // more for a run of presses that ended together
        quint64 question = 0;     // the question being played when it was read
        int place = 0;            // its team's place in the question, 1, 2, ...; 0: a repeat
        qint64 afterFirstNs = -1; // after the question's first press, by the read times; -1: none
    };

    // What is said when the record cannot be written, once until it can be again.
    using Problem = std::function<void(const QString& message)>;

    static const QString header;

    // The row of a press (or of a run of presses) that has ended.
    static Row rowOf(const NotificationOutcome& outcome);

    // $XDG_DATA_HOME/tapwarden, else ~/.local/share/tapwarden.
    static QString defaultDirectory();
    // "presses-YYYY-MM-DD.csv"
    static QString fileName(const QDate& day);
    // `row` as one CSV record without its line end: the time in ISO 8601 local time with
    // milliseconds and offset, every text through csvField().
    static QString csvLine(const Row& row);
    // A text field: quoted as RFC 4180 asks where it needs it, and, when a spreadsheet would run
    // it as a formula (it starts with "=", "+", "-", "@", a tab or a carriage return), with an
    // apostrophe in front, so that it stays text.
    static QString csvField(const QString& text);

    // Says at once if `directory` cannot be made or written to.
    PressRecord(QString directory, Problem problem);
    ~PressRecord();
    PressRecord(const PressRecord&) = delete;
    PressRecord& operator=(const PressRecord&) = delete;

    const QString& directory() const { return m_directory; }

    // Main thread (local time is worked out here): appends `row` to the file of its local day,
    // the header first in a new file. A day's file whose first line is another header (written
    // by another version) gets no rows of this shape: the day goes on in the next file with this
    // header, "presses-YYYY-MM-DD-2.csv" and so on.
    void add(const Row& row);

private:
    bool openFor(const QDate& day);
    // Opens `path` for appending if it is empty or starts with this header: -1 with `errno`,
    // or -2 when it holds another header.
    int openIfOurs(const QString& path);
    void report(const QString& path, const QString& reason);
    // After a write that took only the first `written` bytes of `line`: takes them back off the
    // file, unless another writer has appended since. True when they are gone.
    bool undoPartialRow(const QByteArray& line, qsizetype written);

    const QString m_directory;
    const Problem m_problem;
    int m_fd = -1; // the file of m_day, open for appending
    QDate m_day;
    QString m_path;         // of m_fd
    bool m_failing = false; // a problem has been told, and nothing written since
    // What the next row must begin with to start on a line of its own: the end of a row that
    // was cut off, as found when the file was opened. Empty while the file ends with a whole row.
    QByteArray m_rowEnd;
    // A file known to end with a whole row (this record's last, or taken back to it): opened
    // again after a failed write it needs no look through, however large the day has made it.
    QString m_wholePath;
};

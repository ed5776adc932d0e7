#pragma once

#include "base/PressOutcome.h"
#include "manager/UtcOffsets.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <functional>
#include <vector>

// The record of every press, to settle "who pressed first?" after the game: one CSV file a day
// (local date) in its directory, a row a press, the rows of one hand-over written in one go,
// so that a crash or a pulled plug loses nothing written before. Rows that could not be
// written are counted, and once writing works again a row says how many (see markerRow()).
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

    // A row with the local time's offset from UTC (seconds east) at its readAt, as the thread
    // that works out local time found it (UtcOffsets): only that thread may.
    struct TimedRow {
        Row row;
        int utcOffset = 0;
    };

    // Rows, and the presses they stood for.
    struct Count {
        quint64 rows = 0;
        quint64 presses = 0;
        bool operator==(const Count&) const = default;
    };

    // What is said of the record: why it cannot be written, once until it can be again; and,
    // when it can again after rows could not be written, how many.
    using Problem = std::function<void(const QString& message)>;

    static const QString header;
    // The `outcome` of the row that stands for rows that could not be written.
    static const QString notRecorded;

    // The row of a press (or of a run of presses) that has ended.
    static Row rowOf(const NotificationOutcome& outcome);

    // $XDG_DATA_HOME/tapwarden, else ~/.local/share/tapwarden.
    static QString defaultDirectory();
    // "presses-YYYY-MM-DD.csv"
    static QString fileName(const QDate& day);
    // `row` as one CSV record without its line end: the time in ISO 8601 local time with
    // milliseconds and offset (`utcOffset` seconds east of UTC; without it, looked up), every
    // text through csvField().
    static QString csvLine(const Row& row, int utcOffset);
    static QString csvLine(const Row& row);
    // The time of a row: `utcMs` (milliseconds since the epoch) as local time `offset` seconds
    // east of UTC, "YYYY-MM-DDTHH:MM:SS.mmm+HH:MM", worked out without the time zone's rules.
    static QString csvTime(qint64 utcMs, int offset);
    // A text field: quoted as RFC 4180 asks where it needs it, and, when a spreadsheet would run
    // it as a formula (it starts with "=", "+", "-", "@", a tab or a carriage return), with an
    // apostrophe in front, so that it stays text.
    static QString csvField(const QString& text);
    // The row written in front of the first row that could be written after `lost` could not:
    // at that row's time, outcome notRecorded, `presses` the presses they stood for, and a
    // message that says so. A row like any other, so that a reader of the file takes it in its
    // stride, and the file keeps its header.
    static TimedRow markerRow(const TimedRow& next, Count lost);
    // "12 rows could not be written", with the presses when they are more than the rows.
    static QString lostText(Count lost);

    // Touches nothing yet: prepare() or the first write() does.
    PressRecord(QString directory, Problem problem);
    ~PressRecord();
    PressRecord(const PressRecord&) = delete;
    PressRecord& operator=(const PressRecord&) = delete;

    const QString& directory() const { return m_directory; }

    // Makes the folder, or says at once why it cannot be: told at the start, not at the first
    // press of the game.
    void prepare();

    // Appends `rows` to the files of their local days, the rows of a day in one write(2), the
    // header first in a new file, each file opened afresh through its folder only when the day
    // changes or after a failure. A day's file whose first line is another header (written by
    // another version) gets no rows of this shape: the day goes on in the next file with this
    // header, "presses-YYYY-MM-DD-2.csv" and so on. What cannot be written is counted
    // (unwritten()), and said in the file and by `problem` once writing works again.
    void write(const std::vector<TimedRow>& rows);
    // One row, its offset looked up here: on the thread that works out local time.
    void add(const Row& row);
    // Rows that were never handed to write() (they found no room on the way): counted as if
    // they had failed.
    void leftOut(Count count);
    // What could not be written since the last row that said so.
    Count unwritten() const { return m_unwritten; }
    // A problem has been told, or rows are owed, and nothing has been written since.
    bool failing() const { return m_failing || m_unwritten.rows > 0; }

private:
    void writeDay(const QDate& day, const std::vector<TimedRow>& rows, size_t from, size_t to);
    bool openFor(const QDate& day);
    // Opens `name` in the folder `folder` for appending if it is empty or starts with this
    // header: -1 with `refusal` (why it may not be written), or -2 when it holds another header.
    int openIfOurs(int folder, const QString& name, QString& refusal);
    void report(const QString& path, const QString& reason);
    // After a write that took only the first `written` bytes of `bytes`, of which the first
    // `kept` end with a whole row: takes the rest back off the file, unless another writer has
    // appended since. True when the file ends with a whole row again.
    bool undoPartialRow(const QByteArray& bytes, qsizetype kept, qsizetype written);

    const QString m_directory;
    const Problem m_problem;
    UtcOffsets m_offsets; // for add()
    int m_fd = -1;        // the file of m_day, open for appending
    QDate m_day;
    QString m_path;         // of m_fd
    bool m_failing = false; // a problem has been told, and nothing written since
    Count m_unwritten;
    // What the next row must begin with to start on a line of its own: the end of a row that
    // was cut off, as found when the file was opened. Empty while the file ends with a whole row.
    QByteArray m_rowEnd;
    // A file known to end with a whole row (this record's last, or taken back to it): opened
    // again after a failed write it needs no look through, however large the day has made it.
    QString m_wholePath;
};

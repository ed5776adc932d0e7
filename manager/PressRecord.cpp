#include "manager/PressRecord.h"

#include "base/SystemError.h"
#include "base/WriteAll.h"
#include "manager/PrivateFiles.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 msPerDay = 86400000;
constexpr qint64 julianDayOfEpoch = 2440588; // 1970-01-01

qint64 floorDiv(qint64 a, qint64 b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The local day of a moment `offset` seconds east of UTC.
QDate localDay(qint64 utcMs, int offset) {
    return QDate::fromJulianDay(floorDiv(utcMs + qint64(offset) * 1000, msPerDay) +
                                julianDayOfEpoch);
}

// What the file on `fd` needs before a row can start on a line of its own: nothing when it
// ends with a whole row; else the end of the row that was cut off (a write the disk took only
// in part, the power gone in the middle of one), a quoted field closed first, so that no
// reader takes the rows after it for part of it.
QByteArray rowEndOwed(int fd) {
    bool inQuotes = false;
    char last = '\n';
    char buffer[65536];
    off_t at = 0;
    ssize_t n = 0;
    while ((n = ::pread(fd, buffer, sizeof buffer, at)) > 0) {
        for (ssize_t i = 0; i < n; ++i)
            inQuotes ^= buffer[i] == '"';
        last = buffer[n - 1];
        at += n;
    }
    if (inQuotes)
        return "\"\r\n";
    return last == '\n' ? QByteArray() : last == '\r' ? QByteArray("\n") : QByteArray("\r\n");
}

} // namespace

const QString PressRecord::notRecorded = QStringLiteral("not_recorded");

const QString PressRecord::header =
    QStringLiteral("time,port,button,outcome,http_status,player,clients,round_trip_ms,message,"
                   "press_id,sends,presses,question,place,after_first_ms");

PressRecord::Row PressRecord::rowOf(const NotificationOutcome& outcome) {
    using Kind = NotificationOutcome::Kind;
    static const QString kinds[] = {QStringLiteral("notified"), QStringLiteral("server_error"),
                                    QStringLiteral("failed"), QStringLiteral("cancelled"),
                                    QStringLiteral("not_sent")};
    static_assert(int(Kind::notified) == 0 && int(Kind::notSent) == 4);
    QStringList messages;
    for (const LogLine& line : outcome.lines)
        messages << line.message;
    return {outcome.press.readAt,    outcome.press.port,
            outcome.press.character, kinds[int(outcome.kind)],
            outcome.httpStatus,      outcome.player,
            outcome.clients,         outcome.roundTripUs,
            messages.join(u'\n'),    QString::fromLatin1(outcome.press.key),
            outcome.sends,           outcome.presses,
            outcome.press.question};
}

QString PressRecord::defaultDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/tapwarden");
}

QString PressRecord::fileName(const QDate& day) {
    return QStringLiteral("presses-") + day.toString(Qt::ISODate) + QStringLiteral(".csv");
}

QString PressRecord::csvField(const QString& text) {
    // Whatever its column, a field that a spreadsheet would take for a formula (and run, such as
    // a link or a command) is marked as text, the usual way.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    const QString field =
        !text.isEmpty() && formulaStarts.contains(text.front()) ? u'\'' + text : text;
    // Quoted only where a comma, a quote or a line break would otherwise end the field.
    if (!field.contains(u',') && !field.contains(u'"') && !field.contains(u'\n') &&
        !field.contains(u'\r'))
        return field;
    QString quoted = field;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QString PressRecord::csvTime(qint64 utcMs, int offset) {
    // Plain arithmetic on the moment and its offset: no look at the time zone for each row.
    const qint64 localMs = utcMs + qint64(offset) * 1000;
    const qint64 days = floorDiv(localMs, msPerDay);
    const qint64 inDay = localMs - days * msPerDay;
    int year = 0, month = 0, day = 0;
    QDate::fromJulianDay(days + julianDayOfEpoch).getDate(&year, &month, &day);
    const int offsetMinutes = std::abs(offset) / 60;
    char16_t text[29];
    char16_t* at = text;
    const auto digits = [&at](int value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            at[i] = char16_t(u'0' + value % 10);
        at += width;
    };
    const auto put = [&at](char16_t c) { *at++ = c; };
    digits(std::clamp(year, 0, 9999), 4);
    put(u'-');
    digits(month, 2);
    put(u'-');
    digits(day, 2);
    put(u'T');
    digits(int(inDay / 3600000), 2);
    put(u':');
    digits(int(inDay / 60000 % 60), 2);
    put(u':');
    digits(int(inDay / 1000 % 60), 2);
    put(u'.');
    digits(int(inDay % 1000), 3);
    put(offset < 0 ? u'-' : u'+');
    digits(offsetMinutes / 60 % 100, 2);
    put(u':');
    digits(offsetMinutes % 60, 2);
    return QString(reinterpret_cast<const QChar*>(text), at - text);
}

QString PressRecord::csvLine(const Row& row) {
    return csvLine(row, row.readAt.toLocalTime().offsetFromUtc());
}

QString PressRecord::csvLine(const Row& row, int utcOffset) {
    const QString time = csvTime(row.readAt.toMSecsSinceEpoch(), utcOffset);
    const QStringList fields{
        time,
        csvField(row.port),
        csvField(row.button),
        csvField(row.outcome),
        row.httpStatus > 0 ? QString::number(row.httpStatus) : QString(),
        csvField(row.player),
        row.clients >= 0 ? QString::number(row.clients) : QString(),
        row.roundTripUs >= 0 ? QString::number(double(row.roundTripUs) / 1000.0, 'f', 3)
                             : QString(),
        csvField(row.message),
        csvField(row.pressId),
        QString::number(row.sends),
        QString::number(row.presses),
        QString::number(row.question),
        row.place > 0 ? QString::number(row.place) : QString(),
        row.afterFirstNs >= 0 ? QString::number(double(row.afterFirstNs) / 1e6, 'f', 3) : QString(),
    };
    return fields.join(u',');
}

QString PressRecord::lostText(Count lost) {
    QString text = lost.rows == 1 ? QStringLiteral("1 row could not be written")
                                  : QStringLiteral("%1 rows could not be written").arg(lost.rows);
    if (lost.presses > lost.rows)
        text += QStringLiteral(" (%1 presses)").arg(lost.presses);
    return text;
}

PressRecord::TimedRow PressRecord::markerRow(const TimedRow& next, Count lost) {
    Row marker;
    marker.readAt = next.row.readAt;
    marker.outcome = notRecorded;
    marker.message = lostText(lost) + QStringLiteral(" before this row");
    marker.presses = lost.presses;
    return {marker, next.utcOffset};
}

PressRecord::PressRecord(QString directory, Problem problem)
    : m_directory(std::move(directory)), m_problem(std::move(problem)) {}

PressRecord::~PressRecord() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void PressRecord::prepare() {
    const privatefiles::Opened folder = privatefiles::openOwnFolder(m_directory);
    if (folder.fd < 0)
        report(m_directory, folder.why);
    else
        ::close(folder.fd);
}

void PressRecord::report(const QString& path, const QString& reason) {
    // Once until the record can be written again: a folder that cannot be written fails every
    // press the same way.
    if (m_failing)
        return;
    m_failing = true;
    if (m_problem)
        m_problem(QStringLiteral("The press record cannot be written to ") + path +
                  QStringLiteral(": ") + reason);
}

void PressRecord::leftOut(Count count) {
    m_unwritten.rows += count.rows;
    m_unwritten.presses += count.presses;
}

int PressRecord::openIfOurs(int folder, const QString& name, QString& refusal) {
    const privatefiles::Opened opened =
        privatefiles::openOwnFile(folder, name, O_RDWR | O_APPEND | O_CREAT);
    if (opened.fd < 0) {
        refusal = opened.why;
        return -1;
    }
    const int fd = opened.fd;
    const QByteArray line = header.toUtf8() + "\r\n";
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        // After a short write, the rest: it goes through, or fails and says why.
        const qsizetype done = writeAll(fd, line);
        if (done == line.size())
            return fd;
        refusal = systemErrorText(errno);
        // A header cut short would pass for another version's, and the day would go on in
        // the next file: the file is left empty, as it was.
        if (done > 0 && ::fstat(fd, &st) == 0 && st.st_size == done) {
            [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
        }
        ::close(fd);
        return -1;
    }
    QByteArray first(line.size(), '\0');
    if (::pread(fd, first.data(), size_t(first.size()), 0) == first.size() && first == line)
        return fd;
    ::close(fd);
    return -2;
}

bool PressRecord::openFor(const QDate& day) {
    if (m_fd >= 0 && day == m_day)
        return true;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_day = day;
    // The folder is walked again each time, so that one taken away is made again, and one put
    // in its place by someone else is refused.
    const privatefiles::Opened folder = privatefiles::openOwnFolder(m_directory);
    if (folder.fd < 0) {
        report(m_directory, folder.why);
        return false;
    }
    // A file another version began keeps its header and its rows; this one goes on beside it.
    const QString stem = fileName(day).chopped(4);
    for (int n = 1; n <= 100; ++n) {
        const QString name =
            n == 1 ? stem + QStringLiteral(".csv") : stem + QStringLiteral("-%1.csv").arg(n);
        m_path = m_directory + u'/' + name;
        QString refusal;
        m_fd = openIfOurs(folder.fd, name, refusal);
        if (m_fd >= 0) {
            ::close(folder.fd);
            m_rowEnd = m_path == m_wholePath ? QByteArray() : rowEndOwed(m_fd);
            return true;
        }
        if (m_fd == -1) {
            ::close(folder.fd);
            report(m_path, refusal);
            return false;
        }
    }
    ::close(folder.fd);
    m_fd = -1;
    report(m_path, QStringLiteral("every file of the day holds another header"));
    return false;
}

void PressRecord::add(const Row& row) {
    write({{row, m_offsets.at(row.readAt.toMSecsSinceEpoch())}});
}

void PressRecord::write(const std::vector<TimedRow>& rows) {
    // The rows of a day together; a hand-over across midnight goes to two files.
    size_t from = 0;
    QDate day;
    for (size_t i = 0; i < rows.size(); ++i) {
        const QDate rowDay = localDay(rows[i].row.readAt.toMSecsSinceEpoch(), rows[i].utcOffset);
        if (i > 0 && rowDay != day) {
            writeDay(day, rows, from, i);
            from = i;
        }
        day = rowDay;
    }
    if (from < rows.size())
        writeDay(day, rows, from, rows.size());
}

void PressRecord::writeDay(const QDate& day, const std::vector<TimedRow>& rows, size_t from,
                           size_t to) {
    Count count;
    for (size_t i = from; i < to; ++i)
        count.presses += rows[i].row.presses;
    count.rows = to - from;
    if (!openFor(day)) {
        leftOut(count);
        return;
    }
    // In one write: nothing is held back in a buffer that quitting could lose, and two windows
    // appending to one day's file never mix their rows. Where each row ends, to tell after a
    // short write which rows went in whole.
    QByteArray bytes = m_rowEnd;
    std::vector<qsizetype> ends;
    ends.reserve(to - from + 1);
    const bool marked = m_unwritten.rows > 0;
    const auto append = [&](const TimedRow& timed) {
        bytes += csvLine(timed.row, timed.utcOffset).toUtf8();
        bytes += "\r\n";
        ends.push_back(bytes.size());
    };
    if (marked)
        append(markerRow(rows[from], m_unwritten));
    for (size_t i = from; i < to; ++i)
        append(rows[i]);
    ssize_t n = 0;
    do
        n = ::write(m_fd, bytes.constData(), size_t(bytes.size()));
    while (n < 0 && errno == EINTR);
    if (n == bytes.size()) {
        m_rowEnd.clear();
        m_wholePath = m_path;
        if (marked && m_problem)
            m_problem(QStringLiteral("The press record is written again: ") +
                      lostText(m_unwritten));
        m_unwritten = {};
        m_failing = false; // a later problem is told again
        return;
    }
    const qsizetype done = std::max<qsizetype>(n, 0);
    const QString reason =
        n < 0 ? systemErrorText(errno)
              : QStringLiteral("only part of a row could be written (is the disk full?)");
    // The rows that went in whole stay; the part of the next is taken off again.
    qsizetype kept = done >= m_rowEnd.size() ? m_rowEnd.size() : 0;
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= done)
        kept = ends[whole++];
    const bool endsWhole =
        (done == kept || undoPartialRow(bytes, kept, done)) && (kept >= m_rowEnd.size());
    if (endsWhole) {
        m_wholePath = m_path;
        m_rowEnd.clear();
    } else {
        m_wholePath.clear();
    }
    if (marked && whole > 0) {
        // The marker went in: those rows are told; the rows after it that did not are owed.
        if (m_problem)
            m_problem(QStringLiteral("The press record is written again: ") +
                      lostText(m_unwritten));
        m_unwritten = {};
        m_failing = false;
        --whole;
    }
    for (size_t i = from + whole; i < to; ++i) {
        ++m_unwritten.rows;
        m_unwritten.presses += rows[i].row.presses;
    }
    // Rows went in since the last problem: this one is new, and told.
    if (whole > 0)
        m_failing = false;
    report(m_path, reason);
    // Opened afresh for the next rows, in case the file was taken away.
    ::close(m_fd);
    m_fd = -1;
}

bool PressRecord::undoPartialRow(const QByteArray& bytes, qsizetype kept, qsizetype written) {
    // The file ends with those bytes unless another writer has appended since; where they stay,
    // the next open ends the row they began.
    const qsizetype partial = written - kept;
    struct stat st {};
    QByteArray tail(partial, Qt::Uninitialized);
    if (::fstat(m_fd, &st) == 0 && st.st_size >= partial &&
        ::pread(m_fd, tail.data(), size_t(partial), st.st_size - partial) == partial &&
        tail == bytes.mid(kept, partial))
        return ::ftruncate(m_fd, st.st_size - partial) == 0;
    return false;
}

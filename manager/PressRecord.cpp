#include "manager/PressRecord.h"

#include "base/SystemError.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

QString PressRecord::csvLine(const Row& row) {
    const QDateTime local = row.readAt.toLocalTime();
    const int offset = local.offsetFromUtc() / 60;
    const QString time = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
                         (offset < 0 ? u'-' : u'+') +
                         QStringLiteral("%1:%2")
                             .arg(std::abs(offset) / 60, 2, 10, QChar(u'0'))
                             .arg(std::abs(offset) % 60, 2, 10, QChar(u'0'));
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

PressRecord::PressRecord(QString directory, Problem problem)
    : m_directory(std::move(directory)), m_problem(std::move(problem)) {
    // Told at the start, not at the first press of the game.
    errno = 0;
    if (!QDir().mkpath(m_directory))
        report(m_directory,
               errno ? systemErrorText(errno) : QStringLiteral("the folder cannot be made"));
    else if (::access(QFile::encodeName(m_directory).constData(), W_OK) != 0)
        report(m_directory, systemErrorText(errno));
}

PressRecord::~PressRecord() {
    if (m_fd >= 0)
        ::close(m_fd);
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

int PressRecord::openIfOurs(const QString& path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    const QByteArray line = header.toUtf8() + "\r\n";
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size == 0) {
        // After a short write, the rest: it goes through, or fails and says why.
        qsizetype done = 0;
        ssize_t n = 0;
        while (done < line.size() &&
               (n = ::write(fd, line.constData() + done, size_t(line.size() - done))) > 0)
            done += n;
        if (done == line.size())
            return fd;
        const int error = n < 0 ? errno : ENOSPC;
        // A header cut short would pass for another version's, and the day would go on in
        // the next file: the file is left empty, as it was.
        if (done > 0 && ::fstat(fd, &st) == 0 && st.st_size == done) {
            [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
        }
        ::close(fd);
        errno = error;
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
    QDir().mkpath(m_directory);
    // A file another version began keeps its header and its rows; this one goes on beside it.
    const QString stem = m_directory + u'/' + fileName(day).chopped(4);
    for (int n = 1; n <= 100; ++n) {
        m_path = n == 1 ? stem + QStringLiteral(".csv") : stem + QStringLiteral("-%1.csv").arg(n);
        m_fd = openIfOurs(m_path);
        if (m_fd >= 0) {
            m_rowEnd = m_path == m_wholePath ? QByteArray() : rowEndOwed(m_fd);
            return true;
        }
        if (m_fd == -1) {
            report(m_path, systemErrorText(errno));
            return false;
        }
    }
    m_fd = -1;
    report(m_path, QStringLiteral("every file of the day holds another header"));
    return false;
}

void PressRecord::add(const Row& row) {
    // Each row in one write: nothing is held back in a buffer that quitting could lose, and
    // two windows appending to one day's file never mix their rows.
    const QDate day = row.readAt.toLocalTime().date();
    if (!openFor(day))
        return;
    const QByteArray line = m_rowEnd + csvLine(row).toUtf8() + "\r\n";
    const ssize_t written = ::write(m_fd, line.constData(), size_t(line.size()));
    if (written != line.size()) {
        const QString reason =
            written < 0 ? systemErrorText(errno)
                        : QStringLiteral("only part of a row could be written (is the disk full?)");
        const bool asBefore = written <= 0 || undoPartialRow(line, written);
        if (!asBefore || !m_rowEnd.isEmpty())
            m_wholePath.clear();
        report(m_path, reason);
        // Opened afresh for the next row, in case the file was taken away.
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_rowEnd.clear();
    m_wholePath = m_path;
    m_failing = false; // a later problem is told again
}

bool PressRecord::undoPartialRow(const QByteArray& line, qsizetype written) {
    // The file ends with those bytes unless another writer has appended since; where they stay,
    // the next open ends the row they began.
    struct stat st {};
    QByteArray tail(written, Qt::Uninitialized);
    if (::fstat(m_fd, &st) == 0 && st.st_size >= written &&
        ::pread(m_fd, tail.data(), size_t(written), st.st_size - written) == written &&
        tail == line.first(written))
        return ::ftruncate(m_fd, st.st_size - written) == 0;
    return false;
}

#include "manager/PressRecord.h"

#include "manager/SystemError.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QString PressRecord::header = QStringLiteral(
    "time,port,button,outcome,http_status,player,clients,round_trip_ms,message,question");

QString PressRecord::defaultDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/tapwarden");
}

QString PressRecord::fileName(const QDate& day) {
    return QStringLiteral("presses-") + day.toString(Qt::ISODate) + QStringLiteral(".csv");
}

QString PressRecord::csvField(const QString& text) {
    // Quoted only where a comma, a quote or a line break would otherwise end the field.
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') &&
        !text.contains(u'\r'))
        return text;
    QString quoted = text;
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

QString PressRecord::playerField(const QString& player) {
    // A name from the server that a spreadsheet would take for a formula (and run, such as a
    // link or a command) is marked as text, the usual way: with a leading apostrophe.
    static const QString formulaStarts = QStringLiteral("=+-@\t\r");
    if (!player.isEmpty() && formulaStarts.contains(player.front()))
        return csvField(u'\'' + player);
    return csvField(player);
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
        row.outcome,
        row.httpStatus > 0 ? QString::number(row.httpStatus) : QString(),
        playerField(row.player),
        row.clients >= 0 ? QString::number(row.clients) : QString(),
        row.roundTripUs >= 0 ? QString::number(double(row.roundTripUs) / 1000.0, 'f', 3)
                             : QString(),
        csvField(row.message),
        QString::number(row.question),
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

bool PressRecord::openFor(const QDate& day) {
    if (m_fd >= 0 && day == m_day)
        return true;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_day = day;
    QDir().mkpath(m_directory);
    const QString path = m_directory + u'/' + fileName(day);
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                  0644);
    if (m_fd < 0) {
        report(path, systemErrorText(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(m_fd, &st) == 0 && st.st_size == 0) {
        const QByteArray line = header.toUtf8() + "\r\n";
        if (::write(m_fd, line.constData(), size_t(line.size())) != line.size()) {
            report(path, systemErrorText(errno));
            return false;
        }
    }
    return true;
}

void PressRecord::add(const Row& row) {
    // Each row in one write: nothing is held back in a buffer that quitting could lose, and
    // two windows appending to one day's file never mix their rows.
    const QByteArray line = csvLine(row).toUtf8() + "\r\n";
    const QDate day = row.readAt.toLocalTime().date();
    if (!openFor(day))
        return;
    if (::write(m_fd, line.constData(), size_t(line.size())) != line.size()) {
        report(m_directory + u'/' + fileName(day), systemErrorText(errno));
        // Opened afresh for the next row, in case the file was taken away.
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    m_failing = false; // a later problem is told again
}

#include "support/ThreadProbes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

int openDescriptorsOn(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& entry :
         fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        if (QFileInfo(fds.filePath(entry)).symLinkTarget() == target)
            ++count;
    }
    return count;
}

int threadsNamed(const QString& name) {
    return threadsNamedIn(0, name);
}

int threadsNamedIn(qint64 pid, const QString& name) {
    const QDir tasks(pid == 0 ? QStringLiteral("/proc/self/task")
                              : QStringLiteral("/proc/%1/task").arg(pid));
    int count = 0;
    for (const QString& task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) &&
            QString::fromLocal8Bit(comm.readAll()).trimmed() == name)
            ++count;
    }
    return count;
}

qint64 threadsRunTimeNs(const QString& name) {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    qint64 total = 0;
    for (const QString& task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        // The first field of schedstat: the time on a CPU.
        QFile schedstat(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (comm.open(QIODevice::ReadOnly) &&
            QString::fromLocal8Bit(comm.readAll()).trimmed() == name &&
            schedstat.open(QIODevice::ReadOnly))
            total += schedstat.readAll().split(' ').value(0).toLongLong();
    }
    return total;
}

qint64 threadsWriteCalls(const QString& name) {
    const QDir tasks(QStringLiteral("/proc/self/task"));
    qint64 total = 0;
    for (const QString& task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        QFile io(tasks.filePath(task) + QStringLiteral("/io"));
        if (!comm.open(QIODevice::ReadOnly) ||
            QString::fromLocal8Bit(comm.readAll()).trimmed() != name ||
            !io.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : io.readAll().split('\n'))
            if (line.startsWith("syscw:"))
                total += line.mid(6).trimmed().toLongLong();
    }
    return total;
}

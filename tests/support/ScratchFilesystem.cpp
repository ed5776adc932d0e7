#include "support/ScratchFilesystem.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Runs `program` with `arguments`; empty when it worked, else what it said.
QString run(const QString& program, const QStringList& arguments) {
    const QString found =
        QStandardPaths::findExecutable(program, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (found.isEmpty())
        return program + QStringLiteral(" is not installed");
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(found, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        const QString said = QString::fromLocal8Bit(process.readAll()).trimmed();
        return program + QStringLiteral(": ") + (said.isEmpty() ? process.errorString() : said);
    }
    return {};
}

bool freezeIoctl(const QString& path, unsigned long request) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::ioctl(fd, request, 0) == 0;
    ::close(fd);
    return done;
}

} // namespace

ScratchFilesystem::ScratchFilesystem(Kind kind, qint64 bytes) {
    if (::geteuid() != 0) {
        m_why = QStringLiteral("mounting a filesystem needs root");
        return;
    }
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkdir(QStringLiteral("mnt"))) {
        m_why = QStringLiteral("no temporary folder");
        return;
    }
    if (kind == Kind::tmpfs) {
        m_why = run(
            QStringLiteral("mount"),
            {"-t", "tmpfs", "-o", QStringLiteral("size=%1,mode=0755").arg(bytes), "tmpfs", path()});
    } else {
        const QString image = m_dir.filePath(QStringLiteral("ext2.img"));
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(bytes)) {
            m_why = QStringLiteral("no room for the image");
            return;
        }
        file.close();
        m_why = run(QStringLiteral("mkfs.ext2"), {"-q", "-F", image});
        if (m_why.isEmpty())
            m_why = run(QStringLiteral("mount"), {"-o", "loop", image, path()});
    }
    m_mounted = m_why.isEmpty();
}

ScratchFilesystem::~ScratchFilesystem() {
    if (m_frozen)
        thaw();
    if (m_mounted)
        run(QStringLiteral("umount"), {"-l", path()});
}

bool ScratchFilesystem::freeze() {
    m_frozen = m_mounted && freezeIoctl(path(), FIFREEZE);
    return m_frozen;
}

bool ScratchFilesystem::thaw() {
    if (!m_frozen)
        return false;
    m_frozen = !freezeIoctl(path(), FITHAW);
    return !m_frozen;
}

#include "support/StandIns.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

StandIn::StandIn(Kind kind, const QString& dir, const QString& name) {
    QString path = QDir(dir).filePath(name);
    const QByteArray native = QFile::encodeName(path);
    QString realDevice;
    switch (kind) {
    case Kind::regularFile: {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(presses) != presses.size())
            return;
        break;
    }
    case Kind::fifo:
    case Kind::fifoWithWriter:
        if (::mkfifo(native.constData(), 0600) != 0)
            return;
        if (kind == Kind::fifoWithWriter) {
            // Read and write: a FIFO's writer needs a reader, and this one is its own.
            m_writer = ::open(native.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (m_writer < 0 ||
                ::write(m_writer, presses.constData(), size_t(presses.size())) != presses.size())
                return;
        }
        break;
    case Kind::directory:
        if (!QDir().mkpath(path))
            return;
        break;
    case Kind::nullDevice:
        realDevice = QStringLiteral("/dev/null");
        break;
    case Kind::zeroDevice:
        realDevice = QStringLiteral("/dev/zero");
        break;
    case Kind::randomDevice:
        realDevice = QStringLiteral("/dev/urandom");
        break;
    }
    if (!realDevice.isEmpty()) {
        struct stat real {};
        if (::stat(QFile::encodeName(realDevice).constData(), &real) != 0 || !S_ISCHR(real.st_mode))
            return;
        if (::geteuid() != 0) {
            m_path = realDevice;
            return;
        }
        if (::mknod(native.constData(), S_IFCHR | 0600, real.st_rdev) != 0)
            return;
    }
    m_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch < 0 || ::inotify_add_watch(m_watch, native.constData(), IN_OPEN) < 0)
        return;
    m_path = path;
}

StandIn::~StandIn() {
    if (m_writer >= 0)
        ::close(m_writer);
    if (m_watch >= 0)
        ::close(m_watch);
}

QString StandIn::kindText(Kind kind) {
    switch (kind) {
    case Kind::regularFile:
        return QStringLiteral("a regular file");
    case Kind::fifo:
    case Kind::fifoWithWriter:
        return QStringLiteral("a FIFO");
    case Kind::directory:
        return QStringLiteral("a directory");
    case Kind::nullDevice:
    case Kind::zeroDevice:
    case Kind::randomDevice:
        break;
    }
    return QStringLiteral("a character device but not a terminal");
}

int StandIn::opens() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(m_watch, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (event->mask & IN_OPEN)
                ++m_opens;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return m_opens;
}

int StandIn::unread() const {
    int count = 0;
    return m_writer >= 0 && ::ioctl(m_writer, FIONREAD, &count) == 0 ? count : -1;
}

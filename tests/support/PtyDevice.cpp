#include "support/PtyDevice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

PtyDevice::PtyDevice() {
    char name[256] = {};
    int slave = -1;
    if (::openpty(&m_master, &slave, name, nullptr, nullptr) != 0) {
        m_master = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
    // Echo on the slave would bounce the device's bytes back into the master.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    // Only the application may hold the slave, so that the tests can see when it lets go.
    ::close(slave);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // A program the test starts must not hold the master too, or closing it unplugs nothing.
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
}

PtyDevice::~PtyDevice() {
    unplug();
}

bool PtyDevice::write(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            return false;
        }
        done += n;
    }
    return true;
}

int PtyDevice::unread() const {
    // The slave's input queue is shared by every descriptor on it: a look through one of our
    // own, which reads nothing, tells what the application has not read.
    const int fd = ::open(QFile::encodeName(m_slavePath).constData(),
                          O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int count = -1;
    if (::ioctl(fd, FIONREAD, &count) != 0)
        count = -1;
    ::close(fd);
    return count;
}

void PtyDevice::unplug() {
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

bool PtyDevice::slaveHeldOpen() const {
    // With the slave open, the master has nothing to read (EAGAIN); with no slave open it
    // reports EIO (POLLHUP).
    pollfd p{m_master, POLLIN, 0};
    ::poll(&p, 1, 0);
    return (p.revents & POLLHUP) == 0;
}

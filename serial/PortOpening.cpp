#include "serial/PortOpening.h"

#include "base/OutsideText.h"
#include "base/SystemError.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#ifdef __linux__
#include <linux/serial.h>
#include <sys/ioctl.h>
#endif

namespace {

speed_t speedCode(qint64 baudRate) {
    switch (baudRate) {
    case 300:
        return B300;
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600; // anything else falls back silently
    }
}

// Many USB serial adapters hold received bytes for up to 16 ms before passing them on, which
// would decide who was fastest. Drivers that know the flag deliver at once; the others (and
// pseudo-terminals) refuse it, which changes nothing.
void requestLowLatency([[maybe_unused]] int fd) {
#ifdef __linux__
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0 && !(serial.flags & ASYNC_LOW_LATENCY)) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif
}

// Whether the character device numbered `device` is a terminal, from the kernel's list of its
// tty drivers (each line: driver, node name, major, minor or minor range, type), so that it
// need not be opened to be asked; nothing where there is no such list.
std::optional<bool> isTerminalDevice([[maybe_unused]] dev_t device) {
#ifdef __linux__
    const int fd = ::open("/proc/tty/drivers", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // A line a driver, a few dozen drivers.
    QByteArray text(64 * 1024, Qt::Uninitialized);
    qsizetype length = 0;
    ssize_t n;
    while (length < text.size() &&
           (n = ::read(fd, text.data() + length, size_t(text.size() - length))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            length = 0;
            break;
        }
        length += n;
    }
    ::close(fd);
    if (length == 0)
        return std::nullopt;
    text.truncate(length);
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 5)
            continue;
        bool ok = false;
        const uint driverMajor = fields[fields.size() - 3].toUInt(&ok);
        if (!ok || driverMajor != major(device))
            continue;
        const QList<QByteArray> range = fields[fields.size() - 2].split('-');
        bool firstOk = false;
        bool lastOk = true;
        const uint first = range[0].toUInt(&firstOk);
        const uint last = range.size() > 1 ? range[1].toUInt(&lastOk) : first;
        if (firstOk && lastOk && minor(device) >= first && minor(device) <= last)
            return true;
    }
    return false;
#else
    return std::nullopt;
#endif
}

} // namespace

namespace opening {

int openPort(const QString& path, qint64 baudRate, int* error) {
    const auto fail = [error](int fd, int code) {
        if (fd >= 0)
            ::close(fd);
        if (error)
            *error = code;
        return -1;
    };
    // Only a terminal is a box. Whatever else opens (a file, a FIFO, /dev/urandom) would read as
    // a stream of presses or end at once and be opened again and again; and opening some devices
    // does something by itself (a watchdog starts its count-down). So the node is looked at
    // first and opened only when the kernel's tty drivers own its number.
    struct stat node {};
    if (::stat(QFile::encodeName(path).constData(), &node) != 0)
        return fail(-1, errno);
    const std::optional<bool> terminal =
        S_ISCHR(node.st_mode) ? isTerminalDevice(node.st_rdev) : false;
    if (terminal == false)
        return fail(-1, ENOTTY);

    // Non-blocking so that the open returns at once even where the device waits for carrier;
    // never the controlling terminal of this program.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(-1, errno);
    // What did open is what counts: the node may have been replaced since it was looked at, and
    // where the drivers cannot be listed this is the only check.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0)
        return fail(fd, errno);
    if (!S_ISCHR(opened.st_mode))
        return fail(fd, ENOTTY);
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return fail(fd, errno);
    // One reader per box: two would each see a random share of the presses. Taken before any
    // setting is touched, so that a line another program is reading is not reconfigured or
    // flushed under it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail(fd, errno == EWOULDBLOCK ? EBUSY : errno);

    // From here on results are ignored: a driver may refuse a setting it cannot make, and the
    // line is still read.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    const speed_t speed = speedCode(baudRate);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::cfmakeraw(&t);
    t.c_cflag &= ~tcflag_t(CSTOPB | CREAD | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 1;
    ::tcsetattr(fd, TCSANOW, &t);
    requestLowLatency(fd);
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

namespace {

QString groupName(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return QString::number(gid);
    return QString::fromLocal8Bit(found->gr_name);
}

QString userName(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return QString::number(uid);
    return QString::fromLocal8Bit(found->pw_name);
}

// Whether the group database makes this user a member of `gid`. When it does and the open was
// still refused, the membership is newer than the session.
bool listedAsMember(gid_t gid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* me = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &me) != 0 || !me)
        return false;
#ifdef __APPLE__
    using GroupId = int;
#else
    using GroupId = gid_t;
#endif
    int count = 64;
    std::vector<GroupId> groups;
    for (int tries = 0; tries < 4; ++tries) {
        groups.resize(size_t(count));
        if (::getgrouplist(me->pw_name, GroupId(me->pw_gid), groups.data(), &count) >= 0) {
            groups.resize(size_t(count));
            for (const GroupId g : groups)
                if (gid_t(g) == gid)
                    return true;
            return false;
        }
        count *= 2; // too few slots; glibc has put the number needed in `count`
    }
    return false;
}

QString permissionReason(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("Permission denied.");
    const bool groupMayOpen = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
    if (!groupMayOpen || st.st_gid == 0) {
        return QStringLiteral("Permission denied: only %1 may open it (mode %2); a udev rule must "
                              "give it a group you are in, such as dialout.")
            .arg(userName(st.st_uid))
            .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0'));
    }
    const QString group = groupName(st.st_gid);
    if (listedAsMember(st.st_gid)) {
        return QStringLiteral("Permission denied: you were added to the group %1 after logging "
                              "in. Log out and in again.")
            .arg(group);
    }
    return QStringLiteral("Permission denied: the device belongs to the group %1. Add yourself "
                          "with \"sudo adduser $USER %1\", then log out and in again.")
        .arg(group);
}

// What the node at `path` is instead of a terminal.
QString notATerminalReason(const QString& path) {
    struct stat st {};
    QString kind = QStringLiteral("it is not a terminal");
    if (::stat(QFile::encodeName(path).constData(), &st) == 0) {
        if (S_ISREG(st.st_mode))
            kind = QStringLiteral("it is a regular file");
        else if (S_ISFIFO(st.st_mode))
            kind = QStringLiteral("it is a FIFO");
        else if (S_ISDIR(st.st_mode))
            kind = QStringLiteral("it is a directory");
        else if (S_ISSOCK(st.st_mode))
            kind = QStringLiteral("it is a socket");
        else if (S_ISBLK(st.st_mode))
            kind = QStringLiteral("it is a block device");
        else if (S_ISCHR(st.st_mode))
            kind = QStringLiteral("it is a character device but not a terminal");
    }
    // The path may come from the settings or a link: shown as the text it is.
    return plainText(path) + QStringLiteral(" is not a serial port: ") + kind + QLatin1Char('.');
}

} // namespace

QString failureReason(const QString& path, int error) {
    switch (error) {
    case ENOTTY:
        return notATerminalReason(path);
    case EACCES:
    case EPERM:
        return permissionReason(path);
    case EBUSY: {
        const QString holder = lockHolder(path);
        if (holder == QLatin1String("this program"))
            return QStringLiteral("In use by another window of this program: disconnect it "
                                  "there first.");
        return QStringLiteral("In use by another program%1: close it there, then connect again.")
            .arg(holder.isEmpty() ? QString() : QStringLiteral(" (") + holder + QLatin1Char(')'));
    }
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return QStringLiteral("The device is gone: plug the box in again.");
    default:
        return systemErrorText(error) + QLatin1Char('.');
    }
}

QString lockHolder(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return {};
    // "1: FLOCK  ADVISORY  WRITE 4242 00:1e:3 0 EOF": the file is major:minor (hex) of its
    // file system and its inode. Lines with "->" are waiters, not holders.
    const QString file = QStringLiteral("%1:%2:%3")
                             .arg(major(st.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(minor(st.st_dev), 2, 16, QLatin1Char('0'))
                             .arg(quint64(st.st_ino));
    const QStringList lines = QString::fromLatin1(locks.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QStringList fields = line.simplified().split(QLatin1Char(' '));
        if (fields.size() < 6 || fields.contains(QLatin1String("->")) || fields[5] != file)
            continue;
        const qint64 pid = fields[4].toLongLong();
        if (pid <= 0)
            return {}; // open-file locks name no process
        if (pid == ::getpid())
            return QStringLiteral("this program");
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        // Another program's name is text from outside: plain, and never a placeholder.
        const QString name = comm.open(QIODevice::ReadOnly)
                                 ? plainText(QString::fromLocal8Bit(comm.readAll()).trimmed())
                                 : QString();
        return name.isEmpty() ? QStringLiteral("process %1").arg(pid)
                              : QStringLiteral("%1, process %2").arg(name, QString::number(pid));
    }
    return {};
}

QString deviceNumber(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return {};
    return QStringLiteral("%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
}

void closePort(int fd) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

} // namespace opening

// openPort against a pseudo-terminal: the real termios calls run on its slave.
#include "serial/PortOpening.h"
#include "support/PtyDevice.h"
#include "support/StandIns.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

int openDescriptorCount() {
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

// Reads what arrives within a short while (the line's VTIME ends a read after 0.1 s of quiet).
QByteArray readAvailable(int fd) {
    QByteArray bytes;
    char buffer[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

} // namespace

class PortOpeningTest : public QObject {
    Q_OBJECT
private slots:
    void appliesListedRatesAndFallsBackToDefault_data() {
        QTest::addColumn<qint64>("requested");
        QTest::addColumn<int>("expectedSpeed");
        const std::pair<qint64, speed_t> rows[] = {
            {300, B300},     {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},
            {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {0, B9600},
            {-1, B9600},     {600, B9600},    {230400, B9600},
        };
        for (const auto& [rate, speed] : rows)
            QTest::addRow("%lld", qlonglong(rate)) << rate << int(speed);
    }
    void appliesListedRatesAndFallsBackToDefault() {
        QFETCH(qint64, requested);
        QFETCH(int, expectedSpeed);
        PtyDevice device;
        QVERIFY(device.isValid());
        // Start from a different speed so that a rate left untouched shows.
        {
            const int fd = ::open(device.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfsetspeed(&t, B50);
            ::tcsetattr(fd, TCSANOW, &t);
            ::close(fd);
        }
        const int fd = opening::openPort(device.slavePath(), requested);
        QVERIFY(fd >= 0);
        termios t{};
        QCOMPARE(::tcgetattr(fd, &t), 0);
        QCOMPARE(int(::cfgetispeed(&t)), expectedSpeed);
        QCOMPARE(int(::cfgetospeed(&t)), expectedSpeed);
        ::close(fd);
    }

    void givesRawEightNOneLine() {
        PtyDevice device;
        // Start from a cooked line with parity and two stop bits, as a previous user might have
        // left it.
        {
            const int fd = ::open(device.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            termios t{};
            ::tcgetattr(fd, &t);
            t.c_lflag |= ICANON | ECHO | ISIG;
            t.c_iflag |= ICRNL | INLCR;
            t.c_oflag |= OPOST | ONLCR;
            t.c_cflag |= PARENB | CSTOPB;
            t.c_cflag &= ~tcflag_t(CSIZE);
            t.c_cflag |= CS7;
            ::tcsetattr(fd, TCSANOW, &t);
            ::close(fd);
        }
        const int fd = opening::openPort(device.slavePath(), 115200);
        QVERIFY(fd >= 0);
        termios t{};
        ::tcgetattr(fd, &t);
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(t.c_cflag & (PARENB | CSTOPB), tcflag_t(0));
        QCOMPARE(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
        QCOMPARE(t.c_iflag & (ICRNL | INLCR | IGNCR), tcflag_t(0));
        QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
        QCOMPARE(int(t.c_cc[VMIN]), 1);
        QCOMPARE(int(t.c_cc[VTIME]), 1);

        // CR and LF come through as they are, neither translated nor swallowed.
        const QByteArray sent("1\r\n2\n\r", 6);
        QVERIFY(device.write(sent));
        QCOMPARE(readAvailable(fd), sent);
        ::close(fd);
    }

    void dropsBytesSentBeforeTheOpen() {
        PtyDevice device;
        // Someone has the line open while the device chatters; then we open it.
        const int earlier = ::open(device.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(device.write("stale"));
        QTest::qWait(20);
        const int fd = opening::openPort(device.slavePath(), 9600);
        ::close(earlier);
        QVERIFY(fd >= 0);
        QVERIFY(device.write("fresh"));
        QCOMPARE(readAvailable(fd), QByteArray("fresh"));
        ::close(fd);
    }

    void opensLinesThatRefuseLowLatency() {
        PtyDevice device;
        // A pseudo-terminal has no serial driver to ask for low latency.
        {
            const int fd = ::open(device.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            serial_struct serial{};
            QCOMPARE(::ioctl(fd, TIOCGSERIAL, &serial), -1);
            ::close(fd);
        }
        const int fd = opening::openPort(device.slavePath(), 115200);
        QVERIFY(fd >= 0);
        QVERIFY(device.write("12"));
        QCOMPARE(readAvailable(fd), QByteArray("12"));
        ::close(fd);
    }

    // Needs a real serial port this user may open; the flag is put back as it was.
    void asksSerialDriversForLowLatency() {
        const QByteArray path("/dev/ttyS0");
        serial_struct before{};
        {
            const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const bool usable = fd >= 0 && ::ioctl(fd, TIOCGSERIAL, &before) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!usable)
                QSKIP("no serial port here that takes serial settings");
        }
        const int fd = opening::openPort(QString::fromLocal8Bit(path), 9600);
        QVERIFY(fd >= 0);
        serial_struct after{};
        QCOMPARE(::ioctl(fd, TIOCGSERIAL, &after), 0);
        ::ioctl(fd, TIOCSSERIAL, &before);
        ::close(fd);
        QVERIFY(after.flags & ASYNC_LOW_LATENCY);
    }

    void leavesDescriptorBlocking() {
        PtyDevice device;
        const int fd = opening::openPort(device.slavePath(), 9600);
        QVERIFY(fd >= 0);
        QCOMPARE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        ::close(fd);
    }

    // Only a terminal is a box. Whatever else a path leads to is refused with ENOTTY and named
    // in the reason, and is never opened, let alone read or configured; a pseudo-terminal, or a
    // link to one, opens.
    void onlyATerminalOpens_data() {
        QTest::addColumn<int>("kind");  // a StandIn::Kind, or -1: a pseudo-terminal
        QTest::addColumn<int>("links"); // links in front of it
        using Kind = StandIn::Kind;
        QTest::newRow("regular file") << int(Kind::regularFile) << 0;
        QTest::newRow("link to a regular file") << int(Kind::regularFile) << 1;
        QTest::newRow("FIFO without a writer") << int(Kind::fifo) << 0;
        QTest::newRow("FIFO with a writer") << int(Kind::fifoWithWriter) << 0;
        QTest::newRow("directory") << int(Kind::directory) << 0;
        QTest::newRow("/dev/null") << int(Kind::nullDevice) << 0;
        QTest::newRow("/dev/zero") << int(Kind::zeroDevice) << 0;
        QTest::newRow("link to /dev/urandom") << int(Kind::randomDevice) << 1;
        QTest::newRow("pseudo-terminal") << -1 << 0;
        QTest::newRow("link to a link to a pseudo-terminal") << -1 << 2;
    }
    void onlyATerminalOpens() {
        QFETCH(int, kind);
        QFETCH(int, links);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PtyDevice device;
        std::unique_ptr<StandIn> standIn;
        QString target = device.slavePath();
        if (kind >= 0) {
            standIn = std::make_unique<StandIn>(StandIn::Kind(kind), dir.path());
            QVERIFY(standIn->isValid());
            target = standIn->path();
        }
        QString path = target;
        for (int i = 0; i < links; ++i) {
            const QString link = dir.filePath(QStringLiteral("link%1").arg(i));
            QVERIFY(QFile::link(path, link));
            path = link;
        }

        const int before = openDescriptorCount();
        int error = 0;
        const int fd = opening::openPort(path, 9600, &error);
        if (!standIn) {
            QVERIFY(fd >= 0);
            QVERIFY(device.write("1"));
            QCOMPARE(readAvailable(fd), QByteArray("1"));
            opening::closePort(fd);
            return;
        }
        QCOMPARE(fd, -1);
        QCOMPARE(error, ENOTTY);
        QCOMPARE(opening::failureReason(path, error),
                 path + QStringLiteral(" is not a serial port: it is ") +
                     StandIn::kindText(StandIn::Kind(kind)) + QLatin1Char('.'));
        QCOMPARE(openDescriptorCount(), before);
        if (standIn->countsOpens())
            QCOMPARE(standIn->opens(), 0);
        if (StandIn::Kind(kind) == StandIn::Kind::fifoWithWriter)
            QCOMPARE(standIn->unread(), int(StandIn::presses.size()));
    }

    void missingPathGivesMinusOneAndLeavesNothingOpen() {
        const int before = openDescriptorCount();
        int error = 0;
        QCOMPARE(opening::openPort(QStringLiteral("/dev/tapwarden-no-such-device"), 9600, &error),
                 -1);
        QCOMPARE(error, ENOENT);
        QCOMPARE(opening::openPort(QString(), 9600), -1);
        QCOMPARE(openDescriptorCount(), before);
    }

    // One reader per device: a second open is refused until the first lets go, however many
    // duplicates of the first are still open.
    void lockKeepsASecondReaderOut() {
        PtyDevice device;
        const int first = opening::openPort(device.slavePath(), 9600);
        QVERIFY(first >= 0);
        // A plain open, as a terminal program without locking makes, is not refused (the lock
        // is advisory) and does not count.
        const int plain = ::open(device.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(plain >= 0);
        ::close(plain);

        const int before = openDescriptorCount();
        int error = 0;
        QCOMPARE(opening::openPort(device.slavePath(), 9600, &error), -1);
        QCOMPARE(error, EBUSY);
        QCOMPARE(openDescriptorCount(), before);
        // The settings of the line in use are left alone.
        termios t{};
        ::tcgetattr(first, &t);
        QCOMPARE(::cfgetispeed(&t), speed_t(B9600));
        QCOMPARE(opening::openPort(device.slavePath(), 57600), -1);
        ::tcgetattr(first, &t);
        QCOMPARE(::cfgetispeed(&t), speed_t(B9600));

        // A read loop's duplicate may outlive the close by a moment.
        const int duplicate = ::dup(first);
        opening::closePort(first);
        const int second = opening::openPort(device.slavePath(), 9600);
        QVERIFY(second >= 0);
        ::close(duplicate);
        opening::closePort(second);
    }

    void failureReasons_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("gone") << "gone"
                              << "The device is gone: plug the box in again.";
        QTest::newRow("in use here")
            << "in use"
            << "In use by another window of this program: disconnect it there first.";
        QTest::newRow("not a device") << "directory"
                                      << "%1 is not a serial port: it is a directory.";
        QTest::newRow("no permission")
            << "no permission"
            << "Permission denied: only %1 may open it (mode 0000); a udev "
               "rule must give it a group you are in, such as dialout.";
    }
    // What connect and the reconnect loop tell after "Failed to open ", from real failed opens.
    void failureReasons() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        PtyDevice device;
        QString path = device.slavePath();
        int holder = -1;
        if (kind == "gone") {
            path = dir.filePath("ttyUSB0");
        } else if (kind == "in use") {
            holder = opening::openPort(path, 9600);
            QVERIFY(holder >= 0);
        } else if (kind == "directory") {
            path = dir.path();
            reason = reason.arg(path);
        } else if (kind == "no permission") {
            if (::geteuid() == 0)
                QSKIP("running as root, which no file mode keeps out");
            QVERIFY(::chmod(path.toLocal8Bit().constData(), 0) == 0);
            reason = reason.arg(QString::fromLocal8Bit(::getpwuid(::geteuid())->pw_name));
        }
        int error = 0;
        QCOMPARE(opening::openPort(path, 9600, &error), -1);
        QCOMPARE(opening::failureReason(path, error), reason);
        if (holder >= 0)
            opening::closePort(holder);
    }

    // The permission reason names the group the device belongs to, from the device itself.
    void permissionReasonNamesTheGroup_data() {
        QTest::addColumn<QString>("group");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("reason");
        QTest::newRow("dialout") << "dialout" << 0660
                                 << "Permission denied: the device belongs to the group dialout. "
                                    "Add yourself with \"sudo adduser $USER dialout\", then log "
                                    "out and in again.";
        QTest::newRow("uucp") << "uucp" << 0660
                              << "Permission denied: the device belongs to the group uucp. Add "
                                 "yourself with \"sudo adduser $USER uucp\", then log out and in "
                                 "again.";
        QTest::newRow("group without access")
            << "dialout" << 0600
            << "Permission denied: only root may open it (mode 0600); a udev rule must give it a "
               "group you are in, such as dialout.";
    }
    void permissionReasonNamesTheGroup() {
        QFETCH(QString, group);
        QFETCH(int, mode);
        QFETCH(QString, reason);
        // Giving a file to a group one is not in takes root.
        if (::geteuid() != 0)
            QSKIP("needs root to hand a file to another group");
        const ::group* entry = ::getgrnam(group.toLocal8Bit().constData());
        if (!entry)
            QSKIP("no such group here");
        QTemporaryDir dir;
        const QString path = dir.filePath("ttyUSB0");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(::chown(path.toLocal8Bit().constData(), 0, entry->gr_gid) == 0);
        QVERIFY(::chmod(path.toLocal8Bit().constData(), mode_t(mode)) == 0);
        QCOMPARE(opening::failureReason(path, EACCES), reason);
    }
};

QTEST_GUILESS_MAIN(PortOpeningTest)
#include "test_port_opening.moc"

// openPort against a pseudo-terminal: the real termios calls run on its slave.
#include "manager/SerialPortManager.h"
#include "support/PtyDevice.h"

#include <QDir>
#include <QTest>

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// QDir::System is needed because descriptors of sockets and pipes are neither files nor
// directories to QDir. Listing the directory opens a descriptor itself, so only the difference
// between two counts is meaningful.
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
    // Polls before each read because a blocking descriptor with VMIN 1 would wait for ever once
    // the device falls quiet. One read may return only part of what was sent, so the loop goes on
    // until 200 ms pass without input or the line reports something other than data.
    while (::poll(&p, 1, 200) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        bytes.append(buffer, n);
    }
    return bytes;
}

} // namespace

// The tests put the line into a known state through a descriptor of their own and then examine
// what openPort made of it. That works because termios settings belong to the terminal, not to the
// descriptor they were set through.
class PortOpeningTest : public QObject {
    Q_OBJECT
private slots:
    void appliesListedRatesAndFallsBackToDefault_data() {
        QTest::addColumn<qint64>("requested");
        QTest::addColumn<int>("expectedSpeed");
        // The last four rows expect the default: 0 and -1 are no rates at all, while 600 and
        // 230400 are real rates outside the accepted list.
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
            // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the
            // test process.
            const int fd = ::open(device.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
            termios t{};
            ::tcgetattr(fd, &t);
            ::cfsetspeed(&t, B50);
            ::tcsetattr(fd, TCSANOW, &t);
            ::close(fd);
        }
        const int fd = SerialPortManager::openPort(device.slavePath(), requested);
        QVERIFY(fd >= 0);
        termios t{};
        QCOMPARE(::tcgetattr(fd, &t), 0);
        // Input and output speed are stored separately, so both are compared; either one left at
        // B50 would show.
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
            // CSIZE masks a field of several bits, so it is cleared first: setting CS7 on top of
            // CS8 would leave CS8.
            t.c_cflag &= ~tcflag_t(CSIZE);
            t.c_cflag |= CS7;
            ::tcsetattr(fd, TCSANOW, &t);
            ::close(fd);
        }
        const int fd = SerialPortManager::openPort(device.slavePath(), 115200);
        QVERIFY(fd >= 0);
        termios t{};
        ::tcgetattr(fd, &t);
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(t.c_cflag & (PARENB | CSTOPB), tcflag_t(0));
        // CREAD enables the receiver, and CLOCAL makes the line ignore modem control, so a device
        // that never raises carrier still works.
        QCOMPARE(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        // ICANON would hold input back until a line end, ECHO would send each byte back to the
        // device, and ISIG would turn a byte such as 0x03 into a signal.
        QCOMPARE(t.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
        QCOMPARE(t.c_iflag & (ICRNL | INLCR | IGNCR), tcflag_t(0));
        QCOMPARE(t.c_oflag & OPOST, tcflag_t(0));
        // A blocking read waits for at least one byte rather than returning empty.
        QCOMPARE(int(t.c_cc[VMIN]), 1);
        QCOMPARE(int(t.c_cc[VTIME]), 1);

        // CR and LF come through as they are, neither translated nor swallowed.
        const QByteArray sent("1\r\n2\n\r", 6);
        // With ICRNL left on, each CR would arrive as LF, and with INLCR each LF as CR; six bytes
        // in must be the same six bytes out.
        QVERIFY(device.write(sent));
        QCOMPARE(readAvailable(fd), sent);
        ::close(fd);
    }

    void dropsBytesSentBeforeTheOpen() {
        PtyDevice device;
        // Someone has the line open while the device chatters; then we open it.
        const int earlier = ::open(device.slavePath().toLocal8Bit().constData(), O_RDWR | O_NOCTTY);
        QVERIFY(device.write("stale"));
        // Gives the bytes time to reach the line's input queue before openPort runs. Had they
        // survived the open, the read below would return "stalefresh".
        QTest::qWait(20);
        const int fd = SerialPortManager::openPort(device.slavePath(), 9600);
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
            // Confirms the premise: if this request succeeded, the test would say nothing about a
            // line that refuses it.
            QCOMPARE(::ioctl(fd, TIOCGSERIAL, &serial), -1);
            ::close(fd);
        }
        const int fd = SerialPortManager::openPort(device.slavePath(), 115200);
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
            // O_NONBLOCK keeps the probe from waiting for carrier on a port with nothing attached.
            const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            const bool usable = fd >= 0 && ::ioctl(fd, TIOCGSERIAL, &before) == 0;
            if (fd >= 0)
                ::close(fd);
            if (!usable)
                QSKIP("no serial port here that takes serial settings");
        }
        const int fd = SerialPortManager::openPort(QString::fromLocal8Bit(path), 9600);
        QVERIFY(fd >= 0);
        serial_struct after{};
        QCOMPARE(::ioctl(fd, TIOCGSERIAL, &after), 0);
        ::ioctl(fd, TIOCSSERIAL, &before);
        ::close(fd);
        // Checked only after the old settings are back and the port is closed, because a failing
        // QVERIFY returns at once.
        QVERIFY(after.flags & ASYNC_LOW_LATENCY);
    }

    void leavesDescriptorBlocking() {
        PtyDevice device;
        const int fd = SerialPortManager::openPort(device.slavePath(), 9600);
        QVERIFY(fd >= 0);
        // With O_NONBLOCK left set, a read on a quiet line would fail with EAGAIN instead of
        // waiting for a byte.
        QCOMPARE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        ::close(fd);
    }

    void missingPathGivesMinusOneAndLeavesNothingOpen() {
        // An equal count afterwards shows that neither failed open left a descriptor behind.
        const int before = openDescriptorCount();
        QCOMPARE(SerialPortManager::openPort(QStringLiteral("/dev/tapwarden-no-such-device"), 9600),
                 -1);
        QCOMPARE(SerialPortManager::openPort(QString(), 9600), -1);
        QCOMPARE(openDescriptorCount(), before);
    }
};

QTEST_GUILESS_MAIN(PortOpeningTest)
#include "test_port_opening.moc"

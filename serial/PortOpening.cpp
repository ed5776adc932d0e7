#include "manager/SerialPortManager.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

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

} // namespace

int SerialPortManager::openPort(const QString& path, qint64 baudRate) {
    // Non-blocking so that the open returns at once even where the device waits for carrier.
    const int fd = ::open(path.toUtf8().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;

    // From here on results are ignored: a descriptor that opened is returned even if it turns
    // out not to be a terminal.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    termios t{};
    ::tcgetattr(fd, &t);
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

#include "support/BackgroundTerminal.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

BackgroundTerminal::BackgroundTerminal() {
    if (!m_device.isValid()) {
        m_whyNot = QStringLiteral("no pseudo-terminal");
        return;
    }
    // A process group leader cannot start a session; a session leader already has one.
    if (::getsid(0) != ::getpid() && ::setsid() < 0) {
        m_whyNot = QStringLiteral("cannot lead a session of its own (%1): run it under ctest")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    m_terminal = ::open(QFile::encodeName(m_device.slavePath()).constData(), O_RDWR | O_CLOEXEC);
    if (m_terminal < 0 || ::ioctl(m_terminal, TIOCSCTTY, 0) != 0) {
        m_whyNot = QStringLiteral("cannot take the terminal: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTIN, &ignore, &m_ttin);
    m_ttinChanged = true;
    // A process group of its own in the same session, to stand in the foreground. After fork
    // only async-signal-safe calls.
    m_foreground = ::fork();
    if (m_foreground == 0) {
        ::setpgid(0, 0);
        for (;;)
            ::pause();
    }
    if (m_foreground < 0 || (::setpgid(m_foreground, m_foreground) != 0 && errno != EACCES) ||
        ::tcsetpgrp(m_terminal, m_foreground) != 0) {
        m_whyNot = QStringLiteral("cannot put another process group in the foreground: %1")
                       .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
}

BackgroundTerminal::~BackgroundTerminal() {
    if (m_foreground > 0) {
        ::kill(m_foreground, SIGKILL);
        ::waitpid(m_foreground, nullptr, 0);
    }
    if (m_terminal >= 0) {
        // Given up before the device goes, whose hang-up would otherwise reach this process.
        struct sigaction ignore {
        }, hangUp{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGHUP, &ignore, &hangUp);
        ::ioctl(m_terminal, TIOCNOTTY);
        ::close(m_terminal);
        ::sigaction(SIGHUP, &hangUp, nullptr);
    }
    if (m_ttinChanged)
        ::sigaction(SIGTTIN, &m_ttin, nullptr);
}

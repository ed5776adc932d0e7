#pragma once

#include "support/PtyDevice.h"

#include <QString>

#include <csignal>

#include <sys/types.h>

// A terminal whose every read fails with EIO, as a failing adapter's does: a pseudo-terminal
// made this process's controlling terminal, with another process group in its foreground and
// SIGTTIN ignored here, so that job control refuses each read (after poll has said there is
// something to read). For that this process becomes the leader of a session of its own, which
// it can only when it does not lead its process group (as under ctest; not when started by an
// interactive shell): isValid() says whether it worked, whyNot() why not. On destruction the
// terminal is let go and SIGTTIN is as before.
class BackgroundTerminal {
public:
    BackgroundTerminal();
    ~BackgroundTerminal();
    BackgroundTerminal(const BackgroundTerminal&) = delete;
    BackgroundTerminal& operator=(const BackgroundTerminal&) = delete;

    bool isValid() const { return m_whyNot.isEmpty(); }
    const QString& whyNot() const { return m_whyNot; }
    PtyDevice& device() { return m_device; }

private:
    PtyDevice m_device;
    QString m_whyNot;
    int m_terminal = -1;     // the controlling terminal, held
    pid_t m_foreground = -1; // the process group leader in its foreground
    struct sigaction m_ttin {};
    bool m_ttinChanged = false;
};

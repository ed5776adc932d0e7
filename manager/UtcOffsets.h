#pragma once

#include <QtGlobal>

#include <array>

// The local time's offset from UTC at the moments the press record is asked to write, looked up
// once per second of those moments: a local-time conversion goes through the C library's
// tzset, which looks at /etc/localtime again each time, and would cost a row more than the row
// itself. A change of the time zone shows from the next second on.
class UtcOffsets {
public:
    // Seconds east of UTC at `utcMs` (milliseconds since the epoch). The thread that works out
    // local times (the main thread): the C library and Qt share the time zone's state.
    int at(qint64 utcMs);

private:
    struct Second {
        qint64 second = -1;
        int offset = 0;
        bool known = false;
    };
    // The last two seconds asked about: a press that ended late (its outcome took a while)
    // comes between rows of the current second.
    std::array<Second, 2> m_seconds{};
    size_t m_next = 0;
};

/*
 * Finds local-time offsets through a two-slot cache keyed by whole second, asking Qt only on a
 * miss.
 */
#include "manager/UtcOffsets.h"

#include <QDateTime>

int UtcOffsets::at(qint64 utcMs) {
    // Rounded down, also before 1970.
    const qint64 second = utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000;
    // The flag is needed because an unused slot's -1 is also a real second: -1 ms gives (-1 - 999)
    // / 1000 = -1.
    for (const Second& known : m_seconds)
        if (known.known && known.second == second)
            return known.offset;
    Second& slot = m_seconds[m_next];
    // Slots are filled in turn, so a miss replaces the older entry; a hit changes nothing.
    m_next = (m_next + 1) % m_seconds.size();
    slot = {second, QDateTime::fromMSecsSinceEpoch(second * 1000, Qt::LocalTime).offsetFromUtc(),
            true};
    return slot.offset;
}

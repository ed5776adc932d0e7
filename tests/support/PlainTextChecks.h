#pragma once

#include <QString>

// Whether `text` holds a character that would break a line, or reorder what is drawn.
inline bool breaksOrReorders(const QString& text) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || u == 0x2028 || u == 0x2029 ||
            (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e ||
            u == 0x200f || u == 0x061c)
            return true;
    }
    return false;
}

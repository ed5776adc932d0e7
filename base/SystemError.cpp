#include "base/SystemError.h"

#include <cstring>

QString systemErrorText(int error) {
    char buffer[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // GNU strerror_r: returns the message, maybe not in `buffer`.
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
#else
    return ::strerror_r(error, buffer, sizeof buffer) == 0 ? QString::fromLocal8Bit(buffer)
                                                           : QStringLiteral("Error %1").arg(error);
#endif
}

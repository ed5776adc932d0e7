/*
 * Repeats write() until every byte is out or an error stops it, and returns the count written.
 */
#include "base/WriteAll.h"

#include <cerrno>

#include <unistd.h>

qsizetype writeAll(int fd, QByteArrayView bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n == 0) {
            // A return of 0 does not set errno.
            errno = ENOSPC;
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return done;
}

#include "serial/ReadLoop.h"

#include "base/BackgroundTask.h"
#include "base/SystemError.h"
#include "serial/ByteDecoder.h"

#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// A read takes everything waiting, up to this much: a flood is handled a read at a time, not a
// few hundred bytes at a time. A pseudo-terminal hands over at most 4 KiB a read, a USB adapter
// its packets.
constexpr size_t readSize = 64 * 1024;

// Waits for bytes or for cancellation: close() on another thread would not wake a plain
// blocking read. Returns nothing when cancelled, else read()'s result (errno kept), and the
// moment the read returned, which is the bytes' time. A wait of `timeoutMs` (not -1) that
// sees no byte ends as 0 with `paused` set: the device has paused in a flood, and what was
// counted is to be told.
std::optional<ssize_t> readSome(int fd, const CancellationToken& cancellation, int timeoutMs,
                                std::vector<unsigned char>& buffer, ReadTime& at, bool& paused) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {cancellation.wakeFd(), POLLIN, 0}};
    paused = false;
    int ready;
    while ((ready = ::poll(fds, 2, timeoutMs)) < 0) {
        if (errno != EINTR)
            return -1; // reported like a failed read, with poll's errno
    }
    if (fds[1].revents != 0)
        return std::nullopt;
    if (ready == 0) {
        paused = true;
        return 0;
    }
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    const int error = errno;
    at.steadyNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    at.utc = QDateTime::currentDateTimeUtc();
    errno = error;
    return n;
}

} // namespace

QString ReadLoop::start(const std::shared_ptr<ReadLoop>& self, int fd,
                        std::shared_ptr<ReadListener> listener) {
    if (self->m_cancellation.wakeFd() < 0)
        return systemErrorText(errno);
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return systemErrorText(errno);
    if (!startBackgroundTask("tapwarden-read", [self, own, listener = std::move(listener)] {
            self->run(own, *listener);
            self->markEnded();
        })) {
        ::close(own);
        return QStringLiteral("no thread could be started");
    }
    return {};
}

// It never waits for the main thread or the server: its listener hands lines on and starts a
// press's reactions from here.
void ReadLoop::run(int fd, ReadListener& listener) {
    ByteDecoder decoder(listener);
    std::vector<unsigned char> buffer(readSize);
    ReadTime at;
    bool paused = false;
    while (!m_cancellation.isCancelled()) {
        const auto result =
            readSome(fd, m_cancellation, decoder.waitLimitMs(at.steadyNs), buffer, at, paused);
        if (!result)
            break; // cancelled while waiting
        const ssize_t n = *result;
        if (n > 0) {
            decoder.decode(buffer.data(), size_t(n), at);
            listener.readHandled();
            continue;
        }
        if (n == 0 && paused) {
            decoder.paused();
            listener.readHandled();
            continue;
        }
        const int error = errno;
        if (n < 0 && (error == EAGAIN || error == EINTR))
            continue;
        decoder.flush();
        listener.ended(n == 0 ? ReadListener::End::unplugged : ReadListener::End::failed,
                       n == 0 ? QString() : systemErrorText(error),
                       QDateTime::currentDateTimeUtc());
        break;
    }
    // What was counted but not yet told still ends, in its turn.
    decoder.flush();
    listener.readHandled();
    ::close(fd);
}

bool ReadLoop::waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock guard(m_endLock);
    return m_endChanged.wait_for(guard, timeout, [this] { return m_ended; });
}

void ReadLoop::markEnded() {
    const std::lock_guard guard(m_endLock);
    m_ended = true;
    m_endChanged.notify_all();
}

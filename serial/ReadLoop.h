#pragma once

#include "base/CancellationToken.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class ReadListener;

// The loop of one open port, on a thread of its own: it waits for the device's bytes, stamps
// each read with the moment it returned, decodes them and reports to its listener, until the
// device is gone, fails, or the loop is cancelled. It reads a duplicate of the descriptor it is
// given, which it owns and closes at its end, so it can never read a descriptor number that has
// been closed and handed out again. Shared by the loop's thread and whoever started it.
class ReadLoop {
public:
    ReadLoop() = default;
    ReadLoop(const ReadLoop&) = delete;
    ReadLoop& operator=(const ReadLoop&) = delete;

    // Starts reading `fd` on a thread of its own, reporting to `listener` (kept alive by the
    // loop until its end). What went wrong if it could not; the loop then reports nothing.
    // `self` is this loop, which the thread keeps alive.
    static QString start(const std::shared_ptr<ReadLoop>& self, int fd,
                         std::shared_ptr<ReadListener> listener);

    // Wakes the loop at once, even while it waits for the device; it reports what it had read
    // before it saw the cancel, and ends.
    void cancel() { m_cancellation.cancel(); }
    const CancellationToken& cancellation() const { return m_cancellation; }
    // Whether the loop has handed in all it read and ended within `timeout`. The loop never
    // waits for anyone once it is cancelled, so after a cancel this is short.
    bool waitEnded(std::chrono::milliseconds timeout);

private:
    void run(int fd, ReadListener& listener);
    void markEnded();

    CancellationToken m_cancellation;
    std::mutex m_endLock;
    std::condition_variable m_endChanged;
    bool m_ended = false;
};

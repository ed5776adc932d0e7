#pragma once

#include "base/CancellationToken.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

struct PressPath;

// One read loop, shared by the loop's thread and the manager that started it. The loop owns
// `fd`, a duplicate of the manager's descriptor, so it can never read a descriptor number that
// has been closed and handed out again; it closes it when it ends. Cancelling wakes the loop at
// once, even while it waits for the device.
struct ReadSession {
    CancellationToken cancellation;
    int fd = -1;
    quint64 generation = 0;
    QString port; // the device's path, for the press record
    std::shared_ptr<PressPath> path;

    // The loop's thread, as its last step: all it read has been handed in.
    void markEnded() {
        const std::lock_guard guard(m_endLock);
        m_ended = true;
        m_endChanged.notify_all();
    }
    // Whether the loop has ended within `timeout`. The loop never waits for anyone once it is
    // cancelled, so after a cancel this is short.
    bool waitEnded(std::chrono::milliseconds timeout) {
        std::unique_lock guard(m_endLock);
        return m_endChanged.wait_for(guard, timeout, [this] { return m_ended; });
    }

private:
    std::mutex m_endLock;
    std::condition_variable m_endChanged;
    bool m_ended = false;
};

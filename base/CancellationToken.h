#pragma once

#include <atomic>

// Cooperative cancellation for one background loop. Cancelling sets a flag and signals an
// eventfd, so a thread blocked in poll() on wakeFd() wakes at once instead of staying blocked
// in a read that close() would never interrupt.
class CancellationToken {
public:
    CancellationToken();
    ~CancellationToken();
    CancellationToken(const CancellationToken&) = delete;
    CancellationToken& operator=(const CancellationToken&) = delete;

    void cancel();
    bool isCancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    // Readable once cancel() has been called; never reset.
    int wakeFd() const { return m_wakeFd; }

private:
    std::atomic<bool> m_cancelled{false};
    int m_wakeFd = -1;
};

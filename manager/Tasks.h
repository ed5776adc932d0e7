#pragma once

// The few concurrency facilities the manager's loops are built from. Every manager property
// lives on the main thread; background work reaches it only through postToMainThread, and never
// waits for the main thread.

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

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

// Starts `body` on a thread of its own, detached: nobody joins it, so the main thread can never
// be stuck waiting for a loop that is itself waiting for the main thread. The body must own
// (through shared pointers) everything it touches. `name` (at most 15 characters) shows in
// debuggers and in /proc. False when no thread could be started.
bool startBackgroundTask(const char* name, std::function<void()> body);

// Any thread: runs `step` on the main thread soon, in the order steps were posted, and returns
// at once. False (and `step` is dropped here) once the application is going away.
bool postToMainThread(std::function<void()> step);

// A loop on the main thread: `step` runs every `interval` after the previous step has finished,
// until it returns false or the loop is cancelled. The waits never block the event loop.
class MainThreadLoop : public QObject {
    Q_OBJECT
public:
    MainThreadLoop(std::chrono::milliseconds interval, std::function<bool()> step,
                   QObject* parent = nullptr);
    void start();
    void cancel();

private:
    QTimer m_timer;
    std::function<bool()> m_step;
};

#pragma once

// The few concurrency facilities the manager's loops are built from. Every manager property
// lives on the main thread; background work reaches it only through runOnMainThread and
// awaitOnMainThread, and holds the manager through a QPointer that is read only on the main
// thread.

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
// debuggers and in /proc.
void startBackgroundTask(const char* name, std::function<void()> body);

// Called on a background thread: runs `step` on the main thread and returns once it has run.
// Returns false when it could not run because the application is gone.
bool runOnMainThread(std::function<void()> step);

// Marks the end of an asynchronous step: the waiter resumes when the last copy of it is
// destroyed or finished, so a step that is dropped (its owner deleted, its event discarded)
// releases the waiter just as one that finishes does.
class Completion {
public:
    struct Latch;
    explicit Completion(std::shared_ptr<Latch> latch) : m_latch(std::move(latch)) {}
    // Lets go of this copy; the waiter resumes once no copy is left.
    void finish() { m_latch.reset(); }

private:
    std::shared_ptr<Latch> m_latch;
};

// Called on a background thread: runs `start` on the main thread, handing it a Completion, and
// waits until that completion (and every copy of it) is gone. The main thread is not held
// during the wait.
void awaitOnMainThread(std::function<void(Completion)> start);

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

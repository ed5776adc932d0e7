#pragma once

#include "base/LogEntry.h"
#include "base/PressOutcome.h"

#include <QDateTime>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// What the read loops and the notifier report to one manager, kept in the order they report
// it: lines for the log and the end of a connection. Any thread adds without waiting; the main
// thread takes the entries one at a time, so an entry taken while another is being handled
// still comes after it. It takes them over in batches, so a flooding device and the main
// thread do not fight over the lock for every line. Every add and take costs the same however
// many entries wait: a device that floods is held in check where it is read (backlog()).
class Inbox : public std::enable_shared_from_this<Inbox> {
public:
    struct Entry {
        enum class What {
            line,
            endOfData, // the device was unplugged
            readError, // the device failed; `line.message` is the error's text
            outcome,   // how a press ended, in `outcome`: its lines and its record row
        };
        What what = What::line;
        // The read loop the entry comes from; it counts only while that loop is the newest.
        // 0 for entries that count whichever loop is reading (the outcomes of presses).
        quint64 generation = 0;
        LogLine line{};
        QDateTime at{};          // when it happened (UTC)
        qint64 roundTripUs = -1; // as in LogEntry
        // The "Received" line of a press: its number (PressEvent::sequence), its button, its
        // read on the steady clock and its question. 0 for every other line.
        quint64 press = 0;
        char button = 0;
        qint64 readAtNs = 0;
        quint64 question = 0;
        // How a press ended. Its record row is made from it on the main thread: local time is
        // not safe to work out on two threads at once (the C library and Qt share the time
        // zone's state).
        std::unique_ptr<NotificationOutcome> outcome{};
    };

    // `handle` runs on the main thread when entries are waiting; it takes them with take().
    explicit Inbox(std::function<void()> handle) : m_handle(std::move(handle)) {}

    // Any thread. `batch` is emptied (its capacity kept, for the next batch).
    void add(std::vector<Entry>& batch);
    void add(Entry entry);
    // The same, but the main thread is not woken for it yet: waking it costs a thread wake,
    // which a press's request should not wait for. The next add() or wake() wakes it.
    void stage(std::vector<Entry>& batch);
    void stage(Entry entry);
    // Any thread: has the main thread take what was staged.
    void wake();

    // Any thread: how many entries have been added and not yet taken; a glance, not a promise.
    size_t backlog() const { return m_backlog.load(std::memory_order_relaxed); }

    // Main thread: the oldest entry waiting, if any.
    bool take(Entry& entry);
    // Main thread: how many entries wait now.
    size_t waiting() const { return backlog(); }
    // Main thread: has `handle` called again soon for entries still waiting.
    void scheduleAgain();

    // Main thread: entries added from now on are dropped, and `handle` is not called again.
    void close();

private:
    void addLocked(std::vector<Entry>& batch);
    bool addLocked(Entry entry); // false once closed
    // Under m_lock: whether the caller is to post the step that has `handle` run, which it then
    // does with schedule() once it has let go of the lock.
    bool claimSchedule();
    void schedule();

    std::function<void()> m_handle; // main thread only
    std::deque<Entry> m_taken;      // main thread only: taken over, not yet handed out
    mutable std::mutex m_lock;
    std::deque<Entry> m_entries; // under m_lock
    bool m_scheduled = false;    // under m_lock
    bool m_closed = false;       // under m_lock
    std::atomic<size_t> m_backlog{0};
};

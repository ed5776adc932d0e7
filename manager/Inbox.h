#pragma once

#include "base/LogEntry.h"
#include "base/PressOutcome.h"

#include <QDateTime>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QSocketNotifier;

// What the read loops and the notifier report to one manager, kept in the order they report
// it: lines for the log, how presses ended, and the end of a connection. Any thread adds without
// waiting; the main thread takes the entries one at a time, so an entry taken while another is
// being handled still comes after it. The main thread takes over everything waiting at once, and
// the two sides' lists swap places, so that neither a line nor a press allocates once they have
// grown to what the device sends. Every add and take costs the same however many entries wait:
// a device that floods is held in check where it is read (backlog()).
class Inbox : public std::enable_shared_from_this<Inbox> {
public:
    // Small and flat: a line's text is made on the main thread, from what it says.
    struct Entry {
        enum class What : quint8 {
            byte,      // a byte's "Received" line: `byte`
            press,     // a press's "Received" line: its button in `byte`, its number (as
                       // PressEvent::sequence) in `number`, its read on the steady clock, its
                       // question
            notShown,  // bytes counted in a flood: `number` of them, `presses` of them presses
            line,      // `line`
            endOfData, // the device was unplugged
            readError, // the device failed; `line.message` is the error's text
            outcome,   // how a press ended: take() hands it over with the entry
        };
        What what = What::line;
        unsigned char byte = 0;
        // The read loop the entry comes from; it counts only while that loop is the newest.
        // 0 for entries that count whichever loop is reading (the outcomes of presses).
        quint64 generation = 0;
        QDateTime at{}; // when it happened (UTC)
        quint64 number = 0;
        quint64 presses = 0;
        qint64 readAtNs = 0;
        quint64 question = 0;
        LogLine line{};
    };

    // `handle` runs on the main thread when entries are waiting; it takes them with take().
    // Made on the main thread, and held by a shared_ptr.
    explicit Inbox(std::function<void()> handle);
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Any thread. `batch` is emptied (its capacity kept, for the next batch).
    void add(std::vector<Entry>& batch);
    void add(Entry entry);
    // The same, but the main thread is not woken for it yet: waking it costs a thread wake,
    // which a press's request should not wait for. The next add() or wake() wakes it.
    void stage(std::vector<Entry>& batch);
    void stage(Entry entry);
    // How a press ended, staged in its turn (when it is known, UTC).
    void stage(NotificationOutcome outcome, const QDateTime& at);
    // Any thread: has the main thread take what was staged.
    void wake();

    // Any thread: how many entries have been added and not yet taken; a glance, not a promise.
    size_t backlog() const { return m_backlog.load(std::memory_order_relaxed); }

    // Main thread: the oldest entry waiting, if any, moved into `entry`; for an outcome entry,
    // the outcome into `outcome`.
    bool take(Entry& entry, NotificationOutcome& outcome);
    // Main thread: how many entries wait now.
    size_t waiting() const { return backlog(); }
    // Main thread: has `handle` called again soon for entries still waiting.
    void scheduleAgain();

    // Main thread: entries added from now on are dropped, and `handle` is not called again.
    void close();

private:
    void addLocked(std::vector<Entry>& batch);
    bool addLocked(Entry entry); // false once closed
    // Under m_lock: whether the caller is to wake the main thread, which it then does with
    // schedule() once it has let go of the lock.
    bool claimSchedule();
    void schedule();
    // Main thread: woken.
    void woken();
    // Main thread: the notifier goes (later, when it is the one being handled).
    void dropWaker();

    std::function<void()> m_handle; // main thread only
    // Main thread only: taken over, handed out from m_next on; the outcomes of its outcome
    // entries, by the index in their `number`.
    std::vector<Entry> m_taken;
    std::vector<NotificationOutcome> m_takenOutcomes;
    size_t m_next = 0;
    // Wakes the main thread: an eventfd that a socket notifier of the main thread watches.
    // Writing to it is all a reporting thread does, and it allocates nothing.
    int m_wakeFd = -1;
    QSocketNotifier* m_waker = nullptr; // main thread only
    bool m_inWoken = false;             // main thread only
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;                // under m_lock
    std::vector<NotificationOutcome> m_outcomes; // under m_lock
    bool m_scheduled = false;                    // under m_lock
    bool m_closed = false;                       // under m_lock
    std::atomic<size_t> m_backlog{0};
};

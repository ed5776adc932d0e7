#pragma once

#include "base/PressOutcome.h"
#include "reactions/NotifierLimits.h"

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class CancellationToken;

// The presses handed to the notifier, from their hand-in to their outcomes, in press order:
// outcomes leave in the order the presses came, whatever order they settle in. Any thread. Its
// lock is held only to add, take or mark entries and to hand settled outcomes on, a few at a
// time, never across a transfer or the reading of an answer, so the read thread may take it for
// every press and never waits long for it.
class PressQueue {
public:
    // Called with the queue's lock held, once per entry, in press order: it must be short (a push,
    // no thread wake) and must not call back into the queue.
    using Deliver = notifier::Deliver;
    // Called with no lock held after one or more outcomes were delivered: the place to wake
    // whoever takes them.
    using Delivered = std::function<void()>;

    // Presses waiting to be sent behind the one in flight; one beyond them is not sent.
    static constexpr size_t maxWaiting = notifier::maxWaiting;
    // Entries of any kind held at once; beyond them, presses are counted into a run that ends as
    // one outcome, so that a stuck button cannot grow memory without bound.
    static constexpr size_t maxEntries = 1024;

    // A press to send now.
    struct Job {
        quint64 ticket = 0;
        Press press;
        QByteArray url;
        qint64 deadlineNs = 0; // on the steady clock: past it, the press is given up
        int sends = 0;         // times its request was written already, by a start handed back
    };

    enum class Added {
        queued,    // waits its turn; the notifier's thread must be told when nothing is in flight
        startHere, // nothing is in flight or waiting: the caller may start `job` itself
        settled,   // ends without the network (it may still wait for the presses before it)
    };
    struct Admission {
        Added added = Added::settled;
        bool wakeNeeded = false; // the notifier's thread has something new to do
        Job job;                 // for startHere
    };

    // Outcomes handed on in one hold of the lock at most: a run of them (presses timed out or
    // cancelled together) goes in pieces, so that the read thread never waits for all of it.
    static constexpr int deliveryPiece = 16;

    // `deadline`: how long after its read a press may still be sent.
    PressQueue(std::chrono::nanoseconds deadline, Deliver deliver, Delivered delivered = {});

    // A press to send to `url`. A press that finds the way free is handed back to be started by
    // the caller (startHere), and counts as in flight until started(). A press of a stopped loop
    // (`stopped` cancelled, checked under the lock cancelAll() takes) ends as cancelled.
    Admission add(const Press& press, const QByteArray& url, const CancellationToken* stopped);
    // A press that ends without the network: `outcome` is delivered in its turn (for a run of
    // presses, outcome.presses of them, it stands for them all).
    void addSettled(NotificationOutcome outcome);

    // After startHere: whether `ticket` may still be started (cancelAll() may have ended it).
    bool isStarting(quint64 ticket);
    // After startHere: the caller started it, or it waits for the notifier's thread (which must
    // then be woken), its request written `sends` times already.
    Admission started(quint64 ticket, bool started, int sends = 0);

    // The notifier's thread: the next press to send, when none is in flight. Presses whose
    // deadline has passed while they waited end here, timed out and never sent.
    std::optional<Job> next(qint64 nowNs);
    // The transfer of `ticket` has ended; its outcome follows with settle().
    void ended(quint64 ticket);
    void settle(quint64 ticket, NotificationOutcome outcome);

    // Every press not yet settled ends as cancelled, in press order, and is delivered before this
    // returns, after the outcomes before it (an answer still being read is waited for). The press
    // in flight, `inFlight`, had its request written `sends` times.
    void cancelAll(quint64 inFlight, int sends);
    // The same, and every press added later ends as cancelled at once.
    void stop(quint64 inFlight, int sends);
    bool isStopped();

    // The outcome of a press that never got to the network.
    static NotificationOutcome outcomeFor(const Press& press);
    static LogLine cancelledLine(int sends);
    static LogLine timedOutLine();
    static LogLine tooManyLine();

private:
    struct Entry {
        enum class State { waiting, starting, inFlight, ended, settled };
        // How a settled entry ended when its outcome is made only as it is handed on: marking
        // a run of presses at once then costs next to nothing under the lock.
        enum class End { outcome, timedOut, cancelled };
        quint64 ticket = 0;
        State state = State::waiting;
        End end = End::outcome;
        int sends = 0;   // for End::cancelled
        int written = 0; // times its request went out before it was handed back to wait
        Press press;
        QByteArray url;
        NotificationOutcome outcome; // once settled with End::outcome
        bool run = false;            // added at a limit: later presses like it may join it
    };

    // The entries in press order, in storage whose room is kept: a press that passes through
    // costs no allocation.
    class Entries {
    public:
        bool empty() const { return m_head == m_items.size(); }
        size_t size() const { return m_items.size() - m_head; }
        Entry& front() { return m_items[m_head]; }
        Entry& back() { return m_items.back(); }
        // The entry `n` places before the last.
        Entry& fromBack(size_t n) { return m_items[m_items.size() - 1 - n]; }
        auto begin() { return m_items.begin() + qsizetype(m_head); }
        auto end() { return m_items.end(); }
        auto begin() const { return m_items.begin() + qsizetype(m_head); }
        auto end() const { return m_items.end(); }
        void push_back(Entry&& entry);
        void pop_front();

    private:
        std::vector<Entry> m_items;
        size_t m_head = 0; // the first of m_items still held
    };

    void addLocked(Entry entry, std::unique_lock<std::mutex>& guard);
    // Joins `outcome` to the run of its button at the end, if there is one it fits.
    bool joinRun(const NotificationOutcome& outcome);
    void cancelLocked(std::unique_lock<std::mutex>& guard, quint64 inFlight, int sends);
    Entry* find(quint64 ticket);
    // Hands on the settled entries at the front, deliveryPiece per hold of the lock (it lets go
    // of it in between). Whether it handed on any: then the caller, once it has let go of the
    // lock, calls m_delivered.
    bool deliverReady(std::unique_lock<std::mutex>& guard);
    void delivered(bool any) const;
    bool atLimit() const;

    const qint64 m_deadlineNs;
    const Deliver m_deliver;
    const Delivered m_delivered;
    std::mutex m_lock;
    std::condition_variable m_settledOne; // an ended transfer has settled
    Entries m_entries;
    size_t m_waiting = 0; // entries waiting to be sent
    quint64 m_nextTicket = 1;
    quint64 m_active = 0; // the ticket starting or in flight; 0: none
    bool m_stopped = false;
};

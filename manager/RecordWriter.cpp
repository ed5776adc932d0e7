#include "manager/RecordWriter.h"

#include "base/BackgroundTask.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

using TimedRow = PressRecord::TimedRow;
using Count = PressRecord::Count;

Count countOf(const std::vector<TimedRow>& rows) {
    Count count{rows.size(), 0};
    for (const TimedRow& timed : rows)
        count.presses += timed.row.presses;
    return count;
}

Count operator+(Count a, Count b) {
    return {a.rows + b.rows, a.presses + b.presses};
}

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct RecordWriter::State {
    State(QString directory, PressRecord::Problem say, size_t capacity)
        : problem(std::move(say)), record(std::move(directory), problem), capacity(capacity) {}

    const PressRecord::Problem problem;
    PressRecord record; // the record's thread only (the main thread's, when it has none)
    const size_t capacity;

    std::mutex lock; // never held across a write
    std::condition_variable changed;
    std::vector<TimedRow> pending; // under the lock: handed over, not yet taken
    Count dropped;                 // under the lock: found no room, not yet told to the record
    Count inFlight;                // under the lock: being written
    Count unwritten;               // under the lock: the record's count after its last write
    bool busy = false;             // under the lock: a write is under way, since busySinceNs
    qint64 busySinceNs = 0;
    bool slowTold = false; // under the lock: a stall or a full queue has been told
    bool stopping = false; // under the lock
    bool idle = false;     // under the lock: the thread waits for rows, and must be woken
    bool threaded = false; // set before the thread starts

    void run() {
        record.prepare();
        std::unique_lock guard(lock);
        std::vector<TimedRow> batch;
        for (;;) {
            idle = true;
            changed.wait(guard, [this] { return stopping || !pending.empty(); });
            idle = false;
            if (pending.empty())
                return; // stopping, and everything written
            batch.swap(pending);
            const Count left = std::exchange(dropped, {});
            inFlight = countOf(batch);
            busy = true;
            busySinceNs = steadyNs();
            guard.unlock();

            record.leftOut(left);
            // Rows owed: the record says itself that it is written again, with their count.
            const bool owed = record.unwritten().rows > 0;
            record.write(batch);
            const bool failing = record.failing();
            const Count still = record.unwritten();
            batch.clear();

            guard.lock();
            busy = false;
            inFlight = {};
            unwritten = still;
            const bool resumed = slowTold && !failing;
            if (resumed)
                slowTold = false;
            // Only the end waits for a write to be done.
            if (stopping)
                changed.notify_all();
            if (resumed && !owed && problem) {
                guard.unlock();
                problem(QStringLiteral("The press record is written again"));
                guard.lock();
            }
        }
    }
};

RecordWriter::RecordWriter(QString directory, PressRecord::Problem problem, size_t capacity)
    : m_directory(directory),
      m_state(std::make_shared<State>(std::move(directory), std::move(problem), capacity)) {
    m_state->threaded = true;
    if (!startBackgroundTask("tapwarden-rec", [state = m_state] { state->run(); })) {
        // Without a thread the rows are written as they come, as before there was one.
        m_state->threaded = false;
        m_state->record.prepare();
    }
}

RecordWriter::~RecordWriter() {
    handOver();
    {
        const std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
    }
    m_state->changed.notify_all();
}

void RecordWriter::stage(PressRecord::Row row) {
    const int offset = m_offsets.at(row.readAt.toMSecsSinceEpoch());
    m_staged.push_back({std::move(row), offset});
}

void RecordWriter::handOver() {
    if (m_staged.empty())
        return;
    State& s = *m_state;
    if (!s.threaded) {
        s.record.write(m_staged);
        m_staged.clear();
        return;
    }
    QString tell;
    bool wake = false;
    {
        const std::lock_guard guard(s.lock);
        wake = s.idle;
        const size_t room = s.capacity - std::min(s.capacity, s.pending.size());
        const bool full = m_staged.size() > room;
        for (size_t i = 0; i < m_staged.size(); ++i) {
            if (i < room) {
                s.pending.push_back(std::move(m_staged[i]));
            } else {
                ++s.dropped.rows;
                s.dropped.presses += m_staged[i].row.presses;
            }
        }
        if (!s.slowTold && full) {
            s.slowTold = true;
            tell = QStringLiteral(": writing it cannot keep up, and rows are left out");
        } else if (!s.slowTold && s.busy &&
                   steadyNs() - s.busySinceNs > std::chrono::nanoseconds(stallAfter).count()) {
            s.slowTold = true;
            tell = QStringLiteral(": a write has not returned for %1 s (a stalled disk or "
                                  "network folder?)")
                       .arg(stallAfter.count());
        }
    }
    if (!tell.isEmpty())
        tell.prepend(QStringLiteral("The press record cannot be written to ") + m_directory);
    m_staged.clear();
    // A thread that is writing takes what waits once it is done: a wake costs a system call.
    if (wake)
        s.changed.notify_all();
    if (!tell.isEmpty() && s.problem)
        s.problem(tell);
}

PressRecord::Count RecordWriter::finish(std::chrono::milliseconds timeout) {
    handOver();
    State& s = *m_state;
    if (!s.threaded)
        return s.record.unwritten();
    std::unique_lock guard(s.lock);
    s.stopping = true;
    s.changed.notify_all();
    s.changed.wait_for(guard, timeout, [&s] { return s.pending.empty() && !s.busy; });
    return s.unwritten + s.dropped + countOf(s.pending) + s.inFlight;
}

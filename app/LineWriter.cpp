#include "app/LineWriter.h"

#include "base/BackgroundTask.h"
#include "base/WriteAll.h"

#include <condition_variable>
#include <mutex>

#include <cerrno>

#include <unistd.h>

struct LineWriter::State {
    int fd = -1;
    LostLine lostLine;
    qsizetype capacity = 0;

    std::mutex lock;
    std::condition_variable changed;
    QByteArray pending; // under the lock: waiting for the thread
    quint64 lost = 0;   // under the lock: left out since the last line that went in
    bool writing = false;
    bool stopping = false;

    // The thread: writes out what is pending, a batch at a time, without the lock. The two
    // buffers trade places, so that neither is made anew for each batch.
    void run() {
        std::unique_lock guard(lock);
        QByteArray batch;
        for (;;) {
            changed.wait(guard, [this] { return stopping || !pending.isEmpty(); });
            if (pending.isEmpty())
                return; // stopping, and nothing left
            batch.clear();
            batch.swap(pending);
            writing = true;
            guard.unlock();
            writeAll(fd, batch); // closed or failing: the lines are lost, nothing else stops
            guard.lock();
            writing = false;
            // Flowing again: how many were left out comes where they would have been.
            if (pending.isEmpty() && lost > 0) {
                pending = lostLine(lost);
                lost = 0;
            }
            changed.notify_all();
        }
    }
};

LineWriter::LineWriter(int fd, LostLine lostLine, qsizetype capacity)
    : m_state(std::make_shared<State>()) {
    m_state->fd = fd;
    m_state->lostLine = std::move(lostLine);
    m_state->capacity = capacity;
    if (!startBackgroundTask("tapwarden-out", [state = m_state] { state->run(); })) {
        // Without a thread the lines are written at once, as a plain program would.
        m_state->stopping = true;
    }
}

LineWriter::~LineWriter() {
    {
        const std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
    }
    m_state->changed.notify_all();
}

void LineWriter::write(const QByteArray& lines, quint64 count) {
    State& s = *m_state;
    std::unique_lock guard(s.lock);
    if (s.stopping) {
        guard.unlock();
        writeAll(s.fd, lines);
        return;
    }
    if (s.pending.size() + lines.size() > s.capacity) {
        s.lost += count;
        return;
    }
    // The thread waits only while nothing is pending and it is not writing: woken only then,
    // not for every line of a flood.
    const bool idle = s.pending.isEmpty() && !s.writing;
    if (s.lost > 0) {
        s.pending += s.lostLine(s.lost);
        s.lost = 0;
    }
    s.pending += lines;
    guard.unlock();
    if (idle)
        s.changed.notify_all();
}

bool LineWriter::flush(std::chrono::milliseconds timeout) {
    State& s = *m_state;
    std::unique_lock guard(s.lock);
    if (s.lost > 0) {
        s.pending += s.lostLine(s.lost);
        s.lost = 0;
        s.changed.notify_all();
    }
    return s.changed.wait_for(guard, timeout, [&s] { return s.pending.isEmpty() && !s.writing; });
}

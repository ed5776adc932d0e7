#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <memory>

// Lines for a descriptor that may stop taking them (standard output into a pipe that nobody
// reads, a terminal paused with Ctrl+S): write() never waits for it. A thread of its own writes
// them out in order; while the descriptor does not take them, what goes beyond `capacity`
// bytes is left out and counted, and once there is room again a line made by `lostLine` says
// how many went, where they would have been.
class LineWriter {
public:
    using LostLine = std::function<QByteArray(quint64 count)>;

    LineWriter(int fd, LostLine lostLine, qsizetype capacity = 1 << 20);
    // Lets the thread go without waiting for it: it may be stuck in a write for ever.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Any thread: `lines` (`count` of them, each with its line end) after those written before.
    // Never blocks; lines that find no room are counted, all `count` of them.
    void write(const QByteArray& lines, quint64 count = 1);
    // Waits at most `timeout` for everything written so far to be out; false if it is not.
    bool flush(std::chrono::milliseconds timeout);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

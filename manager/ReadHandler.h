#pragma once

#include "base/PressOutcome.h"
#include "manager/Inbox.h"
#include "serial/ReadListener.h"

#include <memory>
#include <vector>

class CancellationToken;
struct PressPath;
struct PressOptions;

// What the manager does with what one read loop reports, on the loop's thread: lines go to the
// inbox in the order they came, and each press gets its number, its key and its reactions (the
// request, then the sound) at once, before the bytes after it, with the options as they were
// when it was read. The main thread is woken once per read, not per line.
class ReadHandler : public ReadListener {
public:
    // `generation`: the loop's number, which its lines carry, so that the manager can tell a
    // stopped loop's; `port`: the device's path, for the record; `stopped`: the loop's
    // cancellation, so that a press of a stopped loop is never sent.
    ReadHandler(std::shared_ptr<PressPath> path, quint64 generation, QString port,
                const CancellationToken* stopped);

    size_t backlog() const override;
    void lineRead(LogLine line, const ReadTime& at) override;
    void pressRead(char button, LogLine line, const ReadTime& at) override;
    void counted(LogLine line, const ReadTime& at, const CountedPresses& presses) override;
    void readHandled() override;
    void ended(End end, const QString& error, const QDateTime& at) override;

private:
    Press makePress(quint64 id, char button, const ReadTime& at, quint64 question) const;
    void react(const Press& press, const PressOptions& options);

    const std::shared_ptr<PressPath> m_pressPath;
    const quint64 m_generation;
    const QString m_port;
    const CancellationToken* const m_stopped;
    std::vector<Inbox::Entry> m_batch; // the run being handled; its capacity is kept
};

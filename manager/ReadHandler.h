#pragma once

#include "base/PressOutcome.h"
#include "manager/Inbox.h"
#include "manager/PressPath.h"
#include "serial/ReadListener.h"

#include <QByteArray>

#include <memory>
#include <vector>

class CancellationToken;

// What the manager does with what one read loop reports, on the loop's thread: lines go to the
// inbox in the order they came, and each press gets its number, its key and its reactions (the
// request, then the sound) at once, before the bytes after it, with the options as they were
// when it was read. The main thread is woken once per read, not per line. Once the lists it
// fills have grown to what the device sends, a press allocates nothing here: the options are
// copied when they change, the request's address for each button is made then, and the keys
// are written into blocks shared by hundreds of presses.
class ReadHandler : public ReadListener {
public:
    // `generation`: the loop's number, which its lines carry, so that the manager can tell a
    // stopped loop's; `port`: the device's path, for the record; `stopped`: the loop's
    // cancellation, so that a press of a stopped loop is never sent.
    ReadHandler(std::shared_ptr<PressPath> path, quint64 generation, QString port,
                const CancellationToken* stopped);

    size_t backlog() const override;
    void byteRead(unsigned char byte, const ReadTime& at) override;
    void pressRead(char button, const ReadTime& at) override;
    void runCounted(char button, const ReadTime& at) override;
    void counted(quint64 lines, const ReadTime& at, std::span<const CountedPresses> runs) override;
    void readHandled() override;
    void ended(End end, const QString& error, const QDateTime& at) override;

private:
    // The options as the main thread last published them, copied only after a change.
    const PressOptions& options();
    Press makePress(quint64 id, char button, const ReadTime& at, quint64 question);
    // "<run id>-<id>", written into the current block of keys.
    QByteArray keyOf(quint64 id);
    void react(const Press& press, char button, const PressOptions& options);
    Inbox::Entry entry(Inbox::Entry::What what, const ReadTime& at) const;

    const std::shared_ptr<PressPath> m_pressPath;
    const quint64 m_generation;
    const QString m_port;
    const CancellationToken* const m_stopped;
    std::vector<Inbox::Entry> m_batch; // the run being handled; its capacity is kept

    // The options of the latest copy, and what is made of them for each button ('1', '2').
    quint64 m_optionsVersion = 0;
    bool m_hasOptions = false;
    PressOptions m_options;
    QByteArray m_urls[2];
    LogLine m_invalidUrlLines[2];
    // What the runs of counted presses not yet told are handled with, taken at the first press
    // of each, in order.
    struct RunOptions {
        quint64 question = 0;
        bool requestsOn = true;
    };
    std::vector<RunOptions> m_runOptions; // from m_nextRun on; its capacity is kept
    size_t m_nextRun = 0;
    // Keys are written one after the other into a block that each key shares; a block goes
    // once its last press has.
    QByteArray m_keyBlock;
    char* m_keyBlockData = nullptr;
    qsizetype m_keyBlockUsed = 0;
};

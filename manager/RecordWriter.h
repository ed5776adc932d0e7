#pragma once

#include "manager/PressRecord.h"
#include "manager/UtcOffsets.h"

#include <chrono>
#include <memory>
#include <vector>

// The press record on a thread of its own, so that a file that blocks (a stalled disk, a network
// folder that stopped answering) holds up nothing else: the main thread hands the rows of each
// turn over through a bounded queue and never waits for the file, but for a bounded wait at the
// end (finish()); the record's thread never waits for the main thread. Rows that find the
// queue full are counted with those the file did not take, and told as those are (PressRecord).
class RecordWriter {
public:
    // Rows waiting for the record's thread at most; beyond them, rows are left out and counted.
    static constexpr size_t defaultCapacity = 8192;
    // A write that has not returned for this long is said to have stalled.
    static constexpr std::chrono::seconds stallAfter{2};

    // `problem` (as PressRecord's) is called on the record's thread, or on the main thread, and
    // must be short.
    RecordWriter(QString directory, PressRecord::Problem problem,
                 size_t capacity = defaultCapacity);
    // Lets the thread go without waiting for it: it may be stuck in a write for ever. It writes
    // what was handed over before it stops.
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Main thread: `row` goes with the next hand-over; its local time's offset is found here.
    void stage(PressRecord::Row row);
    // Main thread: hands what was staged to the record's thread, to be written in one go. Never
    // waits for the file.
    void handOver();
    // Main thread, at the end: hands over what is staged and waits at most `timeout` for all of
    // it to be written. What could not be written, and was not told in the file.
    PressRecord::Count finish(std::chrono::milliseconds timeout);

private:
    struct State;
    const QString m_directory;
    std::shared_ptr<State> m_state;
    std::vector<PressRecord::TimedRow> m_staged; // main thread
    UtcOffsets m_offsets;                        // main thread
};

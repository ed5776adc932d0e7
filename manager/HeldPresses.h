#pragma once

#include "base/PressOutcome.h"

#include <QtGlobal>

#include <chrono>
#include <deque>
#include <vector>

// Repeats that ended alike: the first one's outcome (its lines as they were, without the count
// a run of them carries), how many presses, when the last was read.
struct HeldFold {
    NotificationOutcome first;
    quint64 presses = 0;
    qint64 lastReadAtNs = 0;
};

// Presses of one button closer together than a finger can press it twice (a button held down
// on a box that repeats, or one that chatters) are told together: one log line and one record
// row for those that ended alike, with their count, at most every second, so that a held button
// costs a few rows a second instead of one for each of its thousands of presses. Never folded:
// the first press of a question, of a connection, and any press that comes 30 ms or more after
// the one before it (a press a person made); each of those is told as always. Every press is
// still handled (sent, heard, shown on the board) one by one; only the telling is folded.
// Main thread.
class HeldPresses {
public:
    // Closer than this after the press before it, a press is the button's own repeat.
    static constexpr qint64 repeatGapNs = 30'000'000;
    // A stretch of repeats is told once nothing has joined it for `quiet`, and at the latest
    // `longest` after it began.
    static constexpr std::chrono::milliseconds quiet{250};
    static constexpr std::chrono::milliseconds longest{1000};
    // Outcomes told apart in one stretch at most; one more ends the stretch.
    static constexpr size_t maxFolds = 8;

    using Fold = HeldFold;

    // A press's "Received" line has come (`generation`: its read loop): true when the press
    // repeats the one before it (the same button, question and loop, under repeatGapNs after
    // it), and its line is to be held back, to be told when it has ended.
    bool holdsBack(quint64 sequence, char button, qint64 readAtNs, quint64 question,
                   quint64 generation);

    struct Settled {
        // The stretch that ended first, to be told before this press.
        std::vector<Fold> before;
        // The press joined the stretch: it is told with it.
        bool folded = false;
        // Not folded, and its "Received" line was held back: to be told first, as it was read.
        bool receivedHeldBack = false;
        // Not folded, a run of presses of which these many had their "Received" lines held
        // back: to be told first, together.
        quint64 runHeldBack = 0;
    };
    // A press (or a run of presses) has ended, `nowNs` on the steady clock.
    Settled settle(const NotificationOutcome& outcome, qint64 nowNs);

    // Whether a stretch waits to be told.
    bool holding() const { return !m_folds.empty(); }
    // How long until the stretch is due to be told (0 or less: it is due).
    qint64 dueInNs(qint64 nowNs) const;
    // The stretch, to be told now; nothing waits afterwards.
    std::vector<Fold> take();

    // The outcome's lines without the count that a run of presses adds to its first line.
    static QList<LogLine> linesWithoutCount(const NotificationOutcome& outcome);

private:
    // How many of `button`'s presses from `first` to `last` had their line held back; they are
    // forgotten here.
    quint64 takeHeldBack(char button, quint64 first, quint64 last);

    struct Last {
        quint64 sequence = 0;
        char button = 0;
        qint64 readAtNs = 0;
        quint64 question = 0;
        quint64 generation = 0;
    };
    Last m_last; // the last press whose line came; sequence 0: none yet
    // The presses whose lines were held back, as ranges of their numbers, oldest first.
    struct Range {
        quint64 first = 0;
        quint64 last = 0;
    };
    // A button's apart from the other's: where a flood mixes the buttons, a run of one button's
    // presses has the other's between its own.
    std::deque<Range> m_heldBack[2];
    std::vector<Fold> m_folds; // the stretch, in the order each outcome first came
    qint64 m_stretchStartNs = 0;
    qint64 m_lastFoldNs = 0;
};

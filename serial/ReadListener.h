#pragma once

#include "base/LogEntry.h"

#include <QDateTime>
#include <QString>

#include <cstddef>

// The moment a read of the device returned: the time of every byte it brought.
struct ReadTime {
    QDateTime utc;
    qint64 steadyNs = 0; // the same moment on the steady clock, for the gaps between presses
};

// Presses a flood brought faster than they could be shown: counted, not handled one by one.
struct CountedPresses {
    quint64 count = 0;
    char firstButton = 0; // '1' or '2'
    ReadTime firstAt;
};

// What a read loop reports, on its own thread, in the order the device sent it. Whoever decides
// what a press does implements it; no call may wait for the main thread or the server, since
// the next byte is read only once it returns.
class ReadListener {
public:
    enum class End {
        unplugged, // the device is gone
        failed,    // reading failed; the error's text comes with it
    };

    virtual ~ReadListener() = default;

    // How many lines wait to be shown, a glance: while it is large, the loop counts the bytes
    // instead of making a line for each.
    virtual size_t backlog() const = 0;
    // The line of a byte that is no press, read at `at`.
    virtual void lineRead(LogLine line, const ReadTime& at) = 0;
    // A press of `button` ('1' or '2'), read at `at`, with its line. Its reactions start here,
    // before the bytes after it are handled.
    virtual void pressRead(char button, LogLine line, const ReadTime& at) = 0;
    // Bytes a flood brought that were counted instead of shown, told at the place of the first
    // of them (`at`) by `line`; the presses among them, if any.
    virtual void counted(LogLine line, const ReadTime& at, const CountedPresses& presses) = 0;
    // Everything of one read (or of a pause in a flood) has been reported: the moment to hand
    // it on.
    virtual void readHandled() = 0;
    // The connection has ended: nothing follows.
    virtual void ended(End end, const QString& error, const QDateTime& at) = 0;
};

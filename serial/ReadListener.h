#pragma once

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <span>

// The moment a read of the device returned: the time of every byte it brought.
struct ReadTime {
    QDateTime utc;
    qint64 steadyNs = 0; // the same moment on the steady clock, for the gaps between presses
};

// The presses of one button that a flood brought faster than they could be shown, in one burst:
// counted, not handled one by one.
struct CountedPresses {
    quint64 count = 0;
    char button = 0; // '1' or '2'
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
    // Byte `byte`, which is no press, read at `at`: a line of its own.
    virtual void byteRead(unsigned char byte, const ReadTime& at) = 0;
    // A press of `button` ('1' or '2'), read at `at`, with its line. Its reactions start here,
    // before the bytes after it are handled.
    virtual void pressRead(char button, const ReadTime& at) = 0;
    // The first press of a run of counted presses (the first of its button in a burst), read at
    // `at`: the moment to take what the run is to be handled with, as a press takes it when it
    // is read. The runs come to counted() in the order they began here.
    virtual void runCounted(char button, const ReadTime& at) = 0;
    // `lines` bytes that a flood brought were counted instead of shown, the first of them read
    // at `at`: told at their place, with the runs of presses among them (a run for each button
    // that came), in the order they began.
    virtual void counted(quint64 lines, const ReadTime& at,
                         std::span<const CountedPresses> runs) = 0;
    // Everything of one read (or of a pause in a flood) has been reported: the moment to hand
    // it on.
    virtual void readHandled() = 0;
    // The connection has ended: nothing follows.
    virtual void ended(End end, const QString& error, const QDateTime& at) = 0;
};

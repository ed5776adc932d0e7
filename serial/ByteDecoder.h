#pragma once

#include "serial/ReadListener.h"

#include <chrono>
#include <cstddef>

// Turns a device's bytes into what its read loop reports: carriage returns and line feeds are
// ignored, "1" and "2" are presses, every other byte gets a line. Only what can be shown gets a
// line: beyond the lines the log keeps for each frame of read times, and while the lines wait to
// be shown far beyond that (the main thread behind), bytes are counted instead and told as one
// line at their place; presses too once they alone go that far beyond (a stuck button), the
// presses of each button in such a burst ending as one run. Holds no lock and makes no system
// call: it runs on the read thread for every byte.
class ByteDecoder {
public:
    // Beyond this many lines waiting, plain bytes are counted, not shown: the log keeps only the
    // newest thousand lines anyway, and a flooding device must not grow memory without bound
    // while the main thread is behind.
    static constexpr size_t floodBacklog = 16384;
    // The same for presses: beyond this many, they too are counted and end together, unsent.
    static constexpr size_t pressFloodBacklog = 4 * floodBacklog;
    // How long bytes are counted in a flood before they are told, so that the log goes on
    // showing that bytes come.
    static constexpr auto burstLength = std::chrono::milliseconds(250);
    // The lines made for the reads of one frame: the log keeps this many
    // (SerialPortManager::maxLogEntries), and a window shows at once what came in a frame, so
    // lines beyond them would be dropped unseen. No serial line carries that much (115200 baud
    // brings 184 bytes a frame); a pseudo-terminal or a broken driver may. Presses may take
    // them all; plain bytes only half, so that presses amid a flood of them still have lines,
    // and their reactions one by one.
    static constexpr quint64 linesPerFrame = 1000;
    static constexpr quint64 plainLinesPerFrame = linesPerFrame / 2;
    static constexpr auto frameLength = std::chrono::milliseconds(16);

    explicit ByteDecoder(ReadListener& listener) : m_listener(listener) {}

    // The bytes of one read, which returned at `at`.
    void decode(const unsigned char* bytes, size_t count, const ReadTime& at);
    // Tells what has been counted and not yet told, at its place.
    void flush();
    // How long the loop may wait for the device, after a read that returned at `lastReadNs`,
    // before what is being counted has to be told (paused()); -1: as long as it takes.
    int waitLimitMs(qint64 lastReadNs) const;
    // The device has paused: what was counted is told, and lines are made again until the log
    // is far behind once more.
    void paused();

    // "Received: 'c' (0xhh)", c the Latin-1 reading of the byte, as plain text; made once for
    // each byte value and shared.
    static const QString& receivedLine(unsigned char b);
    // The line of `lines` bytes counted in a flood, `presses` of them presses.
    static QString notShownLine(quint64 lines, quint64 presses);

private:
    void startRead(qint64 nowNs);
    void countByte(unsigned char b, bool press, const ReadTime& at);

    ReadListener& m_listener;
    // Bytes counted, not yet told, and the presses among them: a run for each button, in the
    // order the buttons first came (so that a flood that mixes them costs two runs a burst, not
    // one for each press).
    struct Burst {
        quint64 lines = 0;
        ReadTime firstAt;
        CountedPresses runs[2];
        size_t runCount = 0;
    } m_burst;
    bool m_flooding = false;      // plain bytes are counted, not shown: the main thread is behind
    bool m_pressFlooding = false; // and presses too
    bool m_inFrame = false;       // a read has begun a frame at m_frameStartNs
    qint64 m_frameStartNs = 0;
    quint64 m_linesInFrame = 0; // made since m_frameStartNs, the counts told among them
};

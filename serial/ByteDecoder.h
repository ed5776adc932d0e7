#pragma once

#include "serial/ReadListener.h"

#include <chrono>
#include <cstddef>

// Turns a device's bytes into what its read loop reports: carriage returns and line feeds are
// ignored, "1" and "2" are presses, every other byte gets a line. While the lines wait to be
// shown far beyond what the log keeps (a flooding device), bytes are counted instead, and told
// as one line at their place; presses too once they alone keep the log that far behind (a stuck
// button). Holds no lock and makes no system call: it runs on the read thread for every byte.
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

    explicit ByteDecoder(ReadListener& listener) : m_listener(listener) {}

    // The bytes of one read, which returned at `at`.
    void decode(const unsigned char* bytes, size_t count, const ReadTime& at);
    // Tells what has been counted and not yet told, at its place.
    void flush();
    // Whether bytes are being counted: a pause of the device is then worth noticing, to tell
    // them (flush()).
    bool isCounting() const { return m_flooding; }
    // The device has paused in a flood: what was counted is told, and lines are made again
    // until the log is far behind once more.
    void paused();

    // "Received: 'c' (0xhh)", c the Latin-1 reading of the byte, as plain text.
    static QString receivedLine(unsigned char b);

private:
    void updateFlooding(qint64 nowNs);
    void countByte(unsigned char b, bool press, const ReadTime& at);

    ReadListener& m_listener;
    // Bytes counted while the main thread is far behind, not yet told.
    struct Burst {
        quint64 lines = 0;
        ReadTime firstAt;
        CountedPresses presses;
    } m_burst;
    bool m_flooding = false;      // plain bytes are counted, not shown
    bool m_pressFlooding = false; // and presses too
};

// The read loop's byte handling: reads of any bytes, at any pace, with the log any way behind.
// Every byte but a line end is told once, as a line, a press or counted; every press once, under
// its own button; counted bytes are told at their place, and the runs of presses among them one
// a button, in the order they began.
#include "FuzzInput.h"

#include "serial/ByteDecoder.h"

#include <vector>

namespace {

class Tally : public ReadListener {
public:
    size_t waiting = 0;
    quint64 lines = 0;
    quint64 presses[2] = {0, 0};
    quint64 countedLines = 0;
    quint64 countedPresses[2] = {0, 0};
    qint64 lastNs = 0;           // the time of the last report, which may not go back
    std::vector<char> runsBegun; // since the last counted()

    size_t backlog() const override { return waiting; }
    void byteRead(unsigned char byte, const ReadTime& at) override {
        FUZZ_CHECK(byte != '\r' && byte != '\n' && byte != '1' && byte != '2', "%d", byte);
        FUZZ_CHECK(runsBegun.empty(), "a byte shown while runs were being counted");
        ++lines;
        inOrder(at);
    }
    void pressRead(char button, const ReadTime& at) override {
        FUZZ_CHECK(button == '1' || button == '2');
        FUZZ_CHECK(runsBegun.empty(), "a press handled while runs were being counted");
        ++presses[button - '1'];
        inOrder(at);
    }
    void runCounted(char button, const ReadTime&) override {
        FUZZ_CHECK(button == '1' || button == '2');
        for (const char begun : runsBegun)
            FUZZ_CHECK(begun != button, "two runs of one button in one burst");
        runsBegun.push_back(button);
    }
    void counted(quint64 count, const ReadTime& at, std::span<const CountedPresses> runs) override {
        FUZZ_CHECK(count > 0);
        FUZZ_CHECK(runs.size() == runsBegun.size(), "%zu runs, %zu begun", runs.size(),
                   runsBegun.size());
        quint64 inRuns = 0;
        for (size_t i = 0; i < runs.size(); ++i) {
            FUZZ_CHECK(runs[i].button == runsBegun[i] && runs[i].count > 0);
            FUZZ_CHECK(runs[i].firstAt.steadyNs >= at.steadyNs);
            countedPresses[runs[i].button - '1'] += runs[i].count;
            inRuns += runs[i].count;
        }
        FUZZ_CHECK(inRuns <= count);
        countedLines += count;
        runsBegun.clear();
        inOrder(at);
    }
    void readHandled() override {}
    void ended(End, const QString&, const QDateTime&) override {}

private:
    void inOrder(const ReadTime& at) {
        FUZZ_CHECK(at.steadyNs >= lastNs, "%lld before %lld", qlonglong(at.steadyNs),
                   qlonglong(lastNs));
        lastNs = at.steadyNs;
    }
};

// How far behind the log is, as a read finds it: mostly caught up, at times at a limit.
size_t backlogFor(uint8_t choice) {
    switch (choice % 8) {
    case 0:
        return ByteDecoder::floodBacklog - 1;
    case 1:
        return ByteDecoder::floodBacklog;
    case 2:
        return ByteDecoder::floodBacklog / 2 - 1;
    case 3:
        return ByteDecoder::pressFloodBacklog;
    case 4:
        return ByteDecoder::pressFloodBacklog / 2 - 1;
    default:
        return 0;
    }
}

} // namespace

// The input is a run of reads, each: a byte for the log's backlog and whether the device then
// pauses, a byte for the time since the read before (in steps of a millisecond, up to 255), a
// byte for the read's length, and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tally tally;
    ByteDecoder decoder(tally);
    quint64 expectedLines = 0;
    quint64 expectedPresses[2] = {0, 0};
    const QDateTime base = QDateTime::fromMSecsSinceEpoch(1'800'000'000'000, Qt::UTC);
    qint64 now = 1'000'000'000;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t control = data[at];
        now += qint64(data[at + 1]) * 1'000'000;
        const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
        const unsigned char* bytes = data + at + 3;
        at += 3 + length;
        tally.waiting = backlogFor(control);
        decoder.decode(bytes, length, {base.addMSecs(now / 1'000'000), now});
        for (size_t i = 0; i < length; ++i) {
            if (bytes[i] == '1' || bytes[i] == '2')
                ++expectedPresses[bytes[i] - '1'];
            else if (bytes[i] != '\r' && bytes[i] != '\n')
                ++expectedLines;
        }
        const int waitMs = decoder.waitLimitMs(now);
        FUZZ_CHECK(waitMs >= -1);
        if (control & 0x80)
            decoder.paused();
    }
    decoder.flush();
    FUZZ_CHECK(tally.runsBegun.empty(), "runs begun but never told");
    const quint64 allPresses = expectedPresses[0] + expectedPresses[1];
    FUZZ_CHECK(tally.lines + tally.presses[0] + tally.presses[1] + tally.countedLines ==
                   expectedLines + allPresses,
               "%llu lines, %llu + %llu presses, %llu counted; %llu bytes", qulonglong(tally.lines),
               qulonglong(tally.presses[0]), qulonglong(tally.presses[1]),
               qulonglong(tally.countedLines), qulonglong(expectedLines + allPresses));
    for (int b = 0; b < 2; ++b)
        FUZZ_CHECK(tally.presses[b] + tally.countedPresses[b] == expectedPresses[b],
                   "button %d: %llu handled, %llu counted, %llu pressed", b + 1,
                   qulonglong(tally.presses[b]), qulonglong(tally.countedPresses[b]),
                   qulonglong(expectedPresses[b]));
    return 0;
}

#include "serial/ByteDecoder.h"

#include "base/OutsideText.h"

#include <QStringBuilder>

#include <algorithm>
#include <array>

namespace {

constexpr qint64 nanoseconds(std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count();
}

struct ReceivedLines {
    ReceivedLines() {
        static constexpr char16_t digits[] = u"0123456789abcdef";
        for (size_t b = 0; b < lines.size(); ++b)
            lines[b] = u"Received: '" % plainByte(uchar(b)) % u"' (0x" % QChar(digits[b >> 4]) %
                       QChar(digits[b & 0xf]) % u')';
    }
    std::array<QString, 256> lines;
};

} // namespace

// The bytes the decoder must look at one by one: presses and line ends.
static constexpr std::array<bool, 256> special = [] {
    std::array<bool, 256> out{};
    for (const unsigned char b : {'1', '2', '\r', '\n'})
        out[b] = true;
    return out;
}();

void ByteDecoder::decode(const unsigned char* bytes, size_t count, const ReadTime& at) {
    startRead(at.steadyNs);
    size_t i = 0;
    while (i < count) {
        // Plain bytes that get no line stay so for the rest of the read: those up to the next
        // press or line end are counted in one go, which is all a flood costs per byte.
        if (m_flooding || m_linesInFrame >= plainLinesPerFrame) {
            const size_t start = i;
            while (i < count && !special[bytes[i]])
                ++i;
            if (i > start) {
                if (m_burst.lines == 0)
                    m_burst.firstAt = at;
                m_burst.lines += i - start;
            }
            if (i == count)
                break;
        }
        const unsigned char b = bytes[i++];
        if (b == '\n' || b == '\r')
            continue;
        const bool press = b == '1' || b == '2';
        const bool shown = press ? !m_pressFlooding && m_linesInFrame < linesPerFrame
                                 : !m_flooding && m_linesInFrame < plainLinesPerFrame;
        if (!shown) {
            countByte(b, press, at);
            continue;
        }
        flush(); // the bytes counted before this one, at their place
        ++m_linesInFrame;
        if (press)
            m_listener.pressRead(char(b), at);
        else
            m_listener.byteRead(b, at);
    }
}

// A new frame of read times brings a new allowance of lines. Into a flood when the main thread
// is far behind: plain bytes are counted, and presses too once they alone keep it that far
// behind (a stuck button); out of it once it has caught up by half. A burst is told at least
// every burstLength.
void ByteDecoder::startRead(qint64 nowNs) {
    if (!m_inFrame || nowNs - m_frameStartNs >= nanoseconds(frameLength)) {
        m_inFrame = true;
        m_frameStartNs = nowNs;
        m_linesInFrame = 0;
    }
    const size_t backlog = m_listener.backlog();
    if (backlog >= floodBacklog)
        m_flooding = true;
    if (backlog >= pressFloodBacklog)
        m_pressFlooding = true;
    if (m_pressFlooding && backlog < pressFloodBacklog / 2) {
        flush();
        m_pressFlooding = false;
    }
    if (m_flooding && backlog < floodBacklog / 2) {
        flush();
        m_flooding = false;
    } else if (m_burst.lines > 0 && nowNs - m_burst.firstAt.steadyNs >= nanoseconds(burstLength)) {
        flush();
    }
}

void ByteDecoder::countByte(unsigned char b, bool press, const ReadTime& at) {
    if (m_burst.lines == 0)
        m_burst.firstAt = at;
    ++m_burst.lines;
    if (!press)
        return;
    for (size_t i = 0; i < m_burst.runCount; ++i) {
        if (m_burst.runs[i].button == char(b)) {
            ++m_burst.runs[i].count;
            return;
        }
    }
    m_listener.runCounted(char(b), at);
    m_burst.runs[m_burst.runCount++] = {1, char(b), at};
}

// One line for the bytes of the burst, at their place; its runs of presses go with it, each to
// end as one outcome in its turn.
void ByteDecoder::flush() {
    if (m_burst.lines == 0)
        return;
    ++m_linesInFrame;
    m_listener.counted(m_burst.lines, m_burst.firstAt,
                       std::span<const CountedPresses>(m_burst.runs, m_burst.runCount));
    m_burst.lines = 0;
    m_burst.runCount = 0;
}

int ByteDecoder::waitLimitMs(qint64 lastReadNs) const {
    if (m_flooding)
        return int(burstLength.count());
    if (m_burst.lines == 0)
        return -1;
    // Told when the frame is over, unless more bytes come before.
    const qint64 left = m_frameStartNs + nanoseconds(frameLength) - lastReadNs;
    return int(std::clamp<qint64>((left + 999'999) / 1'000'000, 1, frameLength.count()));
}

void ByteDecoder::paused() {
    flush();
    m_flooding = m_pressFlooding = false; // until the main thread is far behind again
}

const QString& ByteDecoder::receivedLine(unsigned char b) {
    static const ReceivedLines table; // made once, on whichever thread asks first
    return table.lines[b];
}

QString ByteDecoder::notShownLine(quint64 lines, quint64 presses) {
    QString text = QString::number(lines) +
                   QStringLiteral(" lines not shown: the device sends faster than they can be "
                                  "shown");
    if (presses > 0)
        text +=
            QStringLiteral(" (") + QString::number(presses) + QStringLiteral(" of them presses)");
    return text;
}

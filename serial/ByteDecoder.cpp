#include "serial/ByteDecoder.h"

#include "base/OutsideText.h"

#include <QStringBuilder>

void ByteDecoder::decode(const unsigned char* bytes, size_t count, const ReadTime& at) {
    updateFlooding(at.steadyNs);
    for (size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        if (b == '\n' || b == '\r')
            continue;
        const bool press = b == '1' || b == '2';
        if (m_flooding && (!press || m_pressFlooding)) {
            countByte(b, press, at);
            continue;
        }
        flush(); // the bytes counted before this one, at their place
        if (press)
            m_listener.pressRead(char(b), {receivedLine(b), LogEntryType::data}, at);
        else
            m_listener.lineRead({receivedLine(b), LogEntryType::data}, at);
    }
}

// Into a flood when the main thread is far behind: plain bytes are counted, and presses too once
// they alone keep it that far behind (a stuck button); out of it once it has caught up by half.
// A burst is told at least every burstLength.
void ByteDecoder::updateFlooding(qint64 nowNs) {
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
    } else if (m_burst.lines > 0 &&
               nowNs - m_burst.firstAt.steadyNs >= burstLength.count() * 1'000'000) {
        flush();
    }
}

void ByteDecoder::countByte(unsigned char b, bool press, const ReadTime& at) {
    if (m_burst.lines == 0)
        m_burst.firstAt = at;
    ++m_burst.lines;
    if (press && m_burst.presses.count++ == 0) {
        m_burst.presses.firstButton = char(b);
        m_burst.presses.firstAt = at;
    }
}

// One line for the bytes of the burst, at their place; its presses go with it, to end as one
// outcome in their turn.
void ByteDecoder::flush() {
    if (m_burst.lines == 0)
        return;
    QString text = QStringLiteral("%1 lines not shown: the device sends faster than they can "
                                  "be shown")
                       .arg(m_burst.lines);
    if (m_burst.presses.count > 0)
        text += QStringLiteral(" (%1 of them presses)").arg(m_burst.presses.count);
    const Burst burst = std::exchange(m_burst, {});
    m_listener.counted({text, LogEntryType::info}, burst.firstAt, burst.presses);
}

void ByteDecoder::paused() {
    flush();
    m_flooding = m_pressFlooding = false; // until the main thread is far behind again
}

// Built in one allocation: this runs for every byte.
QString ByteDecoder::receivedLine(unsigned char b) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    return u"Received: '" % plainByte(b) % u"' (0x" % QChar(digits[b >> 4]) %
           QChar(digits[b & 0xf]) % u')';
}

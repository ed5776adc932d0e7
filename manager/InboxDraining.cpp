// The manager's side of the inbox: what the read loops and the notifier reported reaches the log,
// the board's signals and the press record here, on the main thread, in the order it came.

#include "manager/SerialPortManager.h"

#include "manager/PressPath.h"
#include "manager/PressRecord.h"
#include "serial/ByteDecoder.h"

#include <algorithm>

namespace {

// Log lines the main thread takes over in one turn of its event loop: a few milliseconds.
constexpr size_t maxEntriesPerTurn = 1024;

const QString& buttonText(unsigned char button) {
    static const QString one = QStringLiteral("1");
    static const QString two = QStringLiteral("2");
    return button == '1' ? one : two;
}

} // namespace

void SerialPortManager::settle(const NotificationOutcome& outcome, const QDateTime& at) {
    if (m_pressPath->record)
        m_pressPath->record->add(PressRecord::rowOf(outcome));
    // A press read by a loop that had been stopped before it was handed in shows nothing: its
    // line went with its loop.
    if (!outcome.fromStoppedLoop || outcome.press.generation == m_readGeneration) {
        for (qsizetype i = 0; i < outcome.lines.size(); ++i)
            appendLog(outcome.lines[i].message, outcome.lines[i].type, at,
                      i == 0 ? outcome.roundTripUs : -1);
    }
    emit pressSettled(outcome);
}

void SerialPortManager::takeInbox() {
    // What waits now, at most a few milliseconds' worth; what comes meanwhile waits for the
    // next turn of the event loop, so a flooding device cannot keep the window from drawing.
    // A line's text is made here, from what the read loop noted: only lines that reach the log
    // cost a text, and a byte's is made once and shared.
    Inbox& inbox = *m_pressPath->inbox;
    size_t budget = std::min(inbox.waiting(), maxEntriesPerTurn);
    Inbox::Entry entry;
    NotificationOutcome outcome;
    using What = Inbox::Entry::What;
    while (budget > 0 && inbox.take(entry, outcome)) {
        --budget;
        // A stopped loop's lines and its end never reach a later connection; every press that
        // was read is recorded all the same.
        if (entry.generation != 0 && entry.generation != m_readGeneration)
            continue;
        switch (entry.what) {
        case What::outcome:
            settle(outcome, entry.at);
            break;
        case What::byte:
            appendEntry({0, entry.at, ByteDecoder::receivedLine(entry.byte), LogEntryType::data});
            break;
        case What::press:
            appendEntry({0, entry.at, ByteDecoder::receivedLine(entry.byte), LogEntryType::data, -1,
                         QChar(entry.byte)});
            emit pressRead(
                {entry.number, buttonText(entry.byte), entry.at, entry.readAtNs, entry.question});
            break;
        case What::notShown:
            appendEntry({0, entry.at, ByteDecoder::notShownLine(entry.number, entry.presses),
                         LogEntryType::info});
            break;
        case What::line:
            appendEntry({0, entry.at, entry.line.message, entry.line.type});
            break;
        case What::readError:
        case What::endOfData:
            if (entry.what == What::readError)
                appendLog(QStringLiteral("Read error: ") + entry.line.message, LogEntryType::error);
            performDisconnect();
            appendLog(QStringLiteral("Port disconnected"), LogEntryType::error);
            if (m_shouldAutoReconnect)
                startReconnecting();
            break;
        }
    }
    if (inbox.waiting() > 0)
        inbox.scheduleAgain();
}

// The manager is going: the log and the window with it, but every press that ended still gets
// its record row.
void SerialPortManager::recordWhatIsLeft() {
    Inbox& inbox = *m_pressPath->inbox;
    Inbox::Entry entry;
    NotificationOutcome outcome;
    while (inbox.take(entry, outcome))
        if (entry.what == Inbox::Entry::What::outcome && m_pressPath->record)
            m_pressPath->record->add(PressRecord::rowOf(outcome));
    inbox.close();
}

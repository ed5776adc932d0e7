// The manager's side of the inbox: what the read loops and the notifier reported reaches the log,
// the board's signals and the press record here, on the main thread, in the order it came.

#include "manager/SerialPortManager.h"

#include "manager/PressPath.h"
#include "manager/PressRecord.h"

#include <algorithm>

namespace {

// Log lines the main thread takes over in one turn of its event loop: a few milliseconds.
constexpr size_t maxEntriesPerTurn = 1024;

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
    Inbox& inbox = *m_pressPath->inbox;
    size_t budget = std::min(inbox.waiting(), maxEntriesPerTurn);
    Inbox::Entry entry;
    while (budget > 0 && inbox.take(entry)) {
        --budget;
        // A stopped loop's lines and its end never reach a later connection; every press that
        // was read is recorded all the same.
        if (entry.generation != 0 && entry.generation != m_readGeneration)
            continue;
        switch (entry.what) {
        case Inbox::Entry::What::outcome:
            settle(*entry.outcome, entry.at);
            break;
        case Inbox::Entry::What::line:
            appendEntry({0, entry.at, entry.line.message, entry.line.type,
                         entry.roundTripUs, entry.press != 0 ? QChar(entry.button) : QChar()});
            if (entry.press != 0)
                emit pressRead({entry.press, QString(QChar(entry.button)), entry.at, entry.readAtNs,
                                entry.question});
            break;
        case Inbox::Entry::What::readError:
        case Inbox::Entry::What::endOfData:
            if (entry.what == Inbox::Entry::What::readError)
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
    while (inbox.take(entry))
        if (entry.outcome && m_pressPath->record)
            m_pressPath->record->add(PressRecord::rowOf(*entry.outcome));
    inbox.close();
}

// The manager's side of the inbox: what the read loops and the notifier reported reaches the log,
// the board's signals and the press record here, on the main thread, in the order it came.

#include "manager/SerialPortManager.h"

#include "manager/HeldPresses.h"
#include "manager/PressPath.h"
#include "manager/QuestionPlaces.h"
#include "manager/RecordWriter.h"
#include "serial/ByteDecoder.h"

#include <QStringList>

#include <algorithm>
#include <chrono>

namespace {

// Log lines the main thread takes over in one turn of its event loop: a few milliseconds.
constexpr size_t maxEntriesPerTurn = 1024;

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const QString& buttonText(unsigned char button) {
    static const QString one = QStringLiteral("1");
    static const QString two = QStringLiteral("2");
    return button == '1' ? one : two;
}

// A press's "Received" line, made again for a press whose line was held back (a held button's).
LogEntry receivedEntry(const Press& press) {
    const unsigned char button = press.character == QLatin1String("2") ? '2' : '1';
    return {0,  press.readAt, ByteDecoder::receivedLine(button), LogEntryType::data,
            -1, QChar(button)};
}

} // namespace

// Stages the row of `outcome` (of `presses` presses, for a held button's repeats told together),
// with the press's place in its question.
void SerialPortManager::record(const NotificationOutcome& outcome, quint64 presses) {
    if (!m_pressPath->record)
        return;
    PressRecord::Row row = PressRecord::rowOf(outcome);
    if (presses > 0)
        row.presses = presses;
    const QuestionPlaces::Place place =
        m_places->take(outcome.press.question, outcome.press.character, outcome.press.readAtNs);
    row.place = place.place;
    row.afterFirstNs = place.afterFirstNs;
    m_pressPath->record->stage(std::move(row));
}

void SerialPortManager::settle(const NotificationOutcome& outcome, const QDateTime& at) {
    const HeldPresses::Settled settled = m_heldPresses->settle(outcome, steadyNs());
    tellHeldPresses(settled.before);
    if (settled.folded) {
        if (!m_heldPressesDue.isActive())
            m_heldPressesDue.start(HeldPresses::quiet);
        emit pressSettled(outcome);
        return;
    }
    record(outcome);
    // A press read by a loop that had been stopped before it was handed in shows nothing: its
    // line went with its loop.
    if (!outcome.fromStoppedLoop || outcome.press.generation == m_readGeneration) {
        if (settled.receivedHeldBack)
            appendEntry(receivedEntry(outcome.press));
        if (settled.runHeldBack > 0) {
            LogEntry held = receivedEntry(outcome.press);
            held.message +=
                QStringLiteral(" %1 times, a held or chattering button").arg(settled.runHeldBack);
            appendEntry(std::move(held));
        }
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
            // A held button's repeats are told once they have ended, together.
            if (!m_heldPresses->holdsBack(entry.number, char(entry.byte), entry.readAtNs,
                                          entry.question, entry.generation))
                appendEntry({0, entry.at, ByteDecoder::receivedLine(entry.byte), LogEntryType::data,
                             -1, QChar(entry.byte)});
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
    // The rows of this turn, in one hand-over: one write for them all.
    if (m_pressPath->record)
        m_pressPath->record->handOver();
    if (inbox.waiting() > 0)
        inbox.scheduleAgain();
}

void SerialPortManager::tellHeldPresses(const std::vector<HeldFold>& folds, bool logging) {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const HeldFold& fold : folds) {
        record(fold.first, fold.presses);
        if (!logging)
            continue;
        const NotificationOutcome& first = fold.first;
        // One alone is told as any press is.
        if (fold.presses == 1) {
            appendEntry(receivedEntry(first.press));
            for (qsizetype i = 0; i < first.lines.size(); ++i)
                appendLog(first.lines[i].message, first.lines[i].type, now,
                          i == 0 ? first.roundTripUs : -1);
            continue;
        }
        LogEntry entry = receivedEntry(first.press);
        entry.message +=
            QStringLiteral(" %1 times in %2 s, a held or chattering button")
                .arg(fold.presses)
                .arg(double(fold.lastReadAtNs - first.press.readAtNs) / 1e9, 0, 'f', 3);
        QStringList lines;
        for (const LogLine& line : first.lines)
            lines << line.message;
        if (!lines.isEmpty())
            entry.message += QStringLiteral(": ") + lines.join(u' ');
        appendEntry(std::move(entry));
    }
}

void SerialPortManager::onHeldPressesDue() {
    if (!m_heldPresses->holding())
        return;
    const qint64 dueIn = m_heldPresses->dueInNs(steadyNs());
    if (dueIn > 0) {
        m_heldPressesDue.start(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(dueIn)) +
            std::chrono::milliseconds(1));
        return;
    }
    tellHeldPresses(m_heldPresses->take());
    if (m_pressPath->record)
        m_pressPath->record->handOver();
}

// The manager is going: the log and the window with it, but every press that ended still gets
// its record row.
void SerialPortManager::recordWhatIsLeft() {
    Inbox& inbox = *m_pressPath->inbox;
    Inbox::Entry entry;
    NotificationOutcome outcome;
    while (inbox.take(entry, outcome))
        if (entry.what == Inbox::Entry::What::outcome)
            record(outcome);
    inbox.close();
    if (m_pressPath->record)
        m_pressPath->record->handOver();
}

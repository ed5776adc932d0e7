#include "manager/ReadHandler.h"

#include "manager/PressPath.h"
#include "reactions/ServerNotifier.h"
#include "reactions/SoundPlayer.h"

ReadHandler::ReadHandler(std::shared_ptr<PressPath> path, quint64 generation, QString port,
                         const CancellationToken* stopped)
    : m_pressPath(std::move(path)), m_generation(generation), m_port(std::move(port)),
      m_stopped(stopped) {
    m_batch.reserve(256);
}

size_t ReadHandler::backlog() const {
    return m_pressPath->inbox->backlog();
}

void ReadHandler::lineRead(LogLine line, const ReadTime& at) {
    m_batch.push_back({Inbox::Entry::What::line, m_generation, std::move(line), at.utc});
}

void ReadHandler::pressRead(char button, LogLine line, const ReadTime& at) {
    const quint64 id = m_pressPath->nextPressId.fetch_add(1, std::memory_order_relaxed);
    // Taken once, before any reaction; a change applies from the next press.
    const PressOptions options = m_pressPath->options();
    Inbox::Entry& entry = m_batch.emplace_back(
        Inbox::Entry{Inbox::Entry::What::line, m_generation, std::move(line), at.utc});
    entry.press = id;
    entry.button = button;
    entry.readAtNs = at.steadyNs;
    entry.question = options.question;
    // Its line first, so that no outcome of it can come before it.
    m_pressPath->inbox->stage(m_batch);
    react(makePress(id, button, at, options.question), options);
}

// Its presses end as one outcome, in their turn, none of them sent: by now they would reach the
// server late.
void ReadHandler::counted(LogLine line, const ReadTime& at, const CountedPresses& presses) {
    m_batch.push_back({Inbox::Entry::What::line, m_generation, std::move(line), at.utc});
    if (presses.count == 0)
        return;
    const quint64 first = m_pressPath->nextPressId.fetch_add(presses.count, std::memory_order_relaxed);
    m_pressPath->inbox->stage(m_batch);
    const PressOptions options = m_pressPath->options();
    m_pressPath->notifier->notSentRun(
        makePress(first, presses.firstButton, presses.firstAt, options.question), presses.count,
        options.makeApiRequest);
}

void ReadHandler::readHandled() {
    m_pressPath->inbox->add(m_batch);
}

void ReadHandler::ended(End end, const QString& error, const QDateTime& at) {
    m_pressPath->inbox->stage(m_batch);
    m_pressPath->inbox->add(
        {end == End::unplugged ? Inbox::Entry::What::endOfData : Inbox::Entry::What::readError,
         m_generation,
         {error, LogEntryType::error},
         at});
}

Press ReadHandler::makePress(quint64 id, char button, const ReadTime& at, quint64 question) const {
    return {id,
            button == '1' ? QStringLiteral("1") : QStringLiteral("2"),
            m_port,
            at.utc,
            at.steadyNs,
            m_generation,
            m_pressPath->runId + '-' + QByteArray::number(id),
            question};
}

void ReadHandler::react(const Press& press, const PressOptions& options) {
    // The request first: starting the sound wakes the sound thread, which the request need not
    // wait for; the chime starts a few microseconds later.
    if (!options.makeApiRequest)
        m_pressPath->notifier->notSent(press);
    else if (options.urlBase.isEmpty())
        m_pressPath->notifier->notify(
            press, {},
            {QStringLiteral("Invalid URL: ") + options.urlText + press.character,
             LogEntryType::error},
            m_stopped);
    else
        m_pressPath->notifier->notify(press, options.urlBase + press.character.toLatin1(), {},
                                 m_stopped);
    if (options.playSound && options.sound)
        options.sound->play();
}

#include "reactions/PressQueue.h"

#include "manager/Tasks.h"

namespace {

using Kind = NotificationOutcome::Kind;

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

PressQueue::PressQueue(std::chrono::nanoseconds deadline, Deliver deliver)
    : m_deadlineNs(deadline.count()), m_deliver(std::move(deliver)) {}

NotificationOutcome PressQueue::outcomeFor(const Press& press) {
    NotificationOutcome outcome;
    outcome.press = press;
    outcome.roundTripUs = (steadyNs() - press.readAtNs) / 1000;
    return outcome;
}

LogLine PressQueue::cancelledLine(int sends) {
    // Whether the server may have it is what a quiz host needs to know of a cancelled press.
    return {sends == 0 ? QStringLiteral("-> Fetch failed: Operation canceled before the press was "
                                        "sent")
                       : QStringLiteral("-> Fetch failed: Operation canceled after the press was "
                                        "sent: the server may have it"),
            LogEntryType::error};
}

LogLine PressQueue::timedOutLine() {
    return {QStringLiteral("-> Fetch failed: The request timed out."), LogEntryType::error};
}

LogLine PressQueue::tooManyLine() {
    return {QStringLiteral("-> Fetch failed: Too many presses are waiting for the server"),
            LogEntryType::error};
}

bool PressQueue::atLimit() const {
    return m_entries.size() >= maxEntries;
}

PressQueue::Admission PressQueue::add(const Press& press, const QByteArray& url,
                                      const CancellationToken* stopped, bool mayStartHere) {
    std::unique_lock guard(m_lock);
    if (m_stopped || (stopped && stopped->isCancelled())) {
        NotificationOutcome outcome = outcomeFor(press);
        outcome.kind = Kind::cancelled;
        outcome.fromStoppedLoop = !m_stopped;
        outcome.lines.append(cancelledLine(0));
        Entry entry;
        entry.state = Entry::State::settled;
        entry.outcome = std::move(outcome);
        return addLocked(std::move(entry));
    }
    if (m_waiting >= maxWaiting || atLimit()) {
        // Never silence: a press that does not fit says so, in its turn.
        NotificationOutcome outcome = outcomeFor(press);
        outcome.lines.append(tooManyLine());
        Entry entry;
        entry.state = Entry::State::settled;
        entry.outcome = std::move(outcome);
        entry.run = true;
        return addLocked(std::move(entry));
    }
    Entry entry;
    entry.ticket = m_nextTicket++;
    entry.press = press;
    entry.url = url;
    Admission admission;
    if (mayStartHere && m_active == 0 && m_waiting == 0) {
        entry.state = Entry::State::starting;
        m_active = entry.ticket;
        admission.added = Added::startHere;
        admission.job = {entry.ticket, press, url, press.readAtNs + m_deadlineNs};
    } else {
        entry.state = Entry::State::waiting;
        ++m_waiting;
        admission.added = Added::queued;
        // A transfer in flight hands over to the next press by itself.
        admission.wakeNeeded = m_active == 0;
    }
    m_entries.push_back(std::move(entry));
    return admission;
}

PressQueue::Admission PressQueue::addSettled(NotificationOutcome outcome) {
    std::unique_lock guard(m_lock);
    Entry entry;
    entry.state = Entry::State::settled;
    entry.run = atLimit();
    if (m_stopped && outcome.kind != Kind::notSent) {
        outcome.kind = Kind::cancelled;
        outcome.lines = {cancelledLine(0)};
    }
    entry.outcome = std::move(outcome);
    return addLocked(std::move(entry));
}

PressQueue::Admission PressQueue::addLocked(Entry entry) {
    Admission admission;
    if (entry.state != Entry::State::settled) {
        m_entries.push_back(std::move(entry));
        return admission;
    }
    if (m_entries.empty()) {
        m_deliver(std::move(entry.outcome));
        return admission;
    }
    if (entry.run && joinRun(entry.outcome))
        return admission;
    m_entries.push_back(std::move(entry));
    return admission;
}

bool PressQueue::joinRun(const NotificationOutcome& outcome) {
    if (m_entries.empty())
        return false;
    Entry& last = m_entries.back();
    NotificationOutcome& run = last.outcome;
    if (!last.run || run.kind != outcome.kind || run.press.generation != outcome.press.generation ||
        run.press.id + run.presses != outcome.press.id ||
        run.lines.size() != outcome.lines.size() ||
        (!run.lines.isEmpty() && run.lines.first().message != outcome.lines.first().message))
        return false;
    run.presses += outcome.presses;
    return true;
}

bool PressQueue::isStarting(quint64 ticket) {
    std::lock_guard guard(m_lock);
    const Entry* entry = find(ticket);
    return entry && entry->state == Entry::State::starting;
}

PressQueue::Admission PressQueue::started(quint64 ticket, bool started) {
    std::lock_guard guard(m_lock);
    Admission admission;
    Entry* entry = find(ticket);
    if (!entry || entry->state != Entry::State::starting)
        return admission;
    if (started) {
        entry->state = Entry::State::inFlight;
        admission.wakeNeeded = true; // its connection is the notifier thread's to watch
    } else {
        entry->state = Entry::State::waiting;
        ++m_waiting;
        m_active = 0;
        admission.wakeNeeded = true;
    }
    return admission;
}

std::optional<PressQueue::Job> PressQueue::next(qint64 nowNs) {
    std::lock_guard guard(m_lock);
    if (m_active != 0 || m_waiting == 0)
        return std::nullopt;
    bool settledAny = false;
    std::optional<Job> job;
    for (Entry& entry : m_entries) {
        if (entry.state != Entry::State::waiting)
            continue;
        const qint64 deadline = entry.press.readAtNs + m_deadlineNs;
        --m_waiting;
        if (nowNs >= deadline) {
            // Too late to be worth anything to the game: never sent.
            entry.state = Entry::State::settled;
            entry.outcome = outcomeFor(entry.press);
            entry.outcome.lines.append(timedOutLine());
            settledAny = true;
            continue;
        }
        entry.state = Entry::State::inFlight;
        m_active = entry.ticket;
        job = Job{entry.ticket, entry.press, entry.url, deadline};
        break;
    }
    if (settledAny)
        deliverReady();
    return job;
}

void PressQueue::ended(quint64 ticket) {
    std::lock_guard guard(m_lock);
    if (Entry* entry = find(ticket); entry && entry->state == Entry::State::inFlight)
        entry->state = Entry::State::ended;
    if (m_active == ticket)
        m_active = 0;
}

void PressQueue::settle(quint64 ticket, NotificationOutcome outcome) {
    {
        std::lock_guard guard(m_lock);
        Entry* entry = find(ticket);
        if (!entry || entry->state == Entry::State::settled)
            return; // cancelled meanwhile
        entry->state = Entry::State::settled;
        entry->outcome = std::move(outcome);
        if (m_active == ticket)
            m_active = 0;
        deliverReady();
    }
    m_settledOne.notify_all();
}

void PressQueue::cancelAll(quint64 inFlight, int sends) {
    std::unique_lock guard(m_lock);
    cancelLocked(guard, inFlight, sends);
}

void PressQueue::stop(quint64 inFlight, int sends) {
    std::unique_lock guard(m_lock);
    m_stopped = true;
    cancelLocked(guard, inFlight, sends);
}

bool PressQueue::isStopped() {
    std::lock_guard guard(m_lock);
    return m_stopped;
}

void PressQueue::cancelLocked(std::unique_lock<std::mutex>& guard, quint64 inFlight, int sends) {
    // An answer that has come in whole is being read: it is its press's outcome, and comes first.
    m_settledOne.wait(guard, [this] {
        for (const Entry& entry : m_entries)
            if (entry.state == Entry::State::ended)
                return false;
        return true;
    });
    for (Entry& entry : m_entries) {
        if (entry.state == Entry::State::settled)
            continue;
        const int written = entry.ticket == inFlight ? sends : 0;
        entry.state = Entry::State::settled;
        entry.outcome = outcomeFor(entry.press);
        entry.outcome.kind = Kind::cancelled;
        entry.outcome.sends = written;
        entry.outcome.lines.append(cancelledLine(written));
    }
    m_waiting = 0;
    m_active = 0;
    deliverReady();
}

PressQueue::Entry* PressQueue::find(quint64 ticket) {
    // The few entries ahead of a press in flight are the ones settled but not yet handed on.
    for (Entry& entry : m_entries)
        if (entry.ticket == ticket && ticket != 0)
            return &entry;
    return nullptr;
}

void PressQueue::deliverReady() {
    while (!m_entries.empty() && m_entries.front().state == Entry::State::settled) {
        NotificationOutcome outcome = std::move(m_entries.front().outcome);
        m_entries.pop_front();
        if (outcome.presses > 1 && !outcome.lines.isEmpty())
            outcome.lines.first().message +=
                QStringLiteral(" (%1 presses, none sent)").arg(outcome.presses);
        m_deliver(std::move(outcome));
    }
}

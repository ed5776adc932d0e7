#include "reactions/PressQueue.h"

#include "base/CancellationToken.h"

#include <algorithm>

namespace {

using Kind = NotificationOutcome::Kind;

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void PressQueue::Entries::push_back(Entry&& entry) {
    // The room of those handed on is taken back before any more is asked for.
    if (m_head > 0 && m_items.size() == m_items.capacity()) {
        m_items.erase(m_items.begin(), m_items.begin() + qsizetype(m_head));
        m_head = 0;
    }
    m_items.push_back(std::move(entry));
}

void PressQueue::Entries::pop_front() {
    m_items[m_head] = Entry();
    if (++m_head == m_items.size()) {
        m_items.clear();
        m_head = 0;
    }
}

PressQueue::PressQueue(std::chrono::nanoseconds deadline, Deliver deliver, Delivered delivered)
    : m_deadlineNs(deadline.count()), m_deliver(std::move(deliver)),
      m_delivered(std::move(delivered)) {}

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

void PressQueue::delivered(bool any) const {
    if (any && m_delivered)
        m_delivered();
}

PressQueue::Admission PressQueue::add(const Press& press, const QByteArray& url,
                                      const CancellationToken* stopped) {
    std::unique_lock guard(m_lock);
    if (m_stopped || (stopped && stopped->isCancelled())) {
        NotificationOutcome outcome = outcomeFor(press);
        outcome.kind = Kind::cancelled;
        outcome.fromStoppedLoop = !m_stopped;
        outcome.lines.append(cancelledLine(0));
        Entry entry;
        entry.state = Entry::State::settled;
        entry.outcome = std::move(outcome);
        addLocked(std::move(entry), guard);
        return {};
    }
    if (m_waiting >= maxWaiting || atLimit()) {
        // Never silence: a press that does not fit says so, in its turn.
        NotificationOutcome outcome = outcomeFor(press);
        outcome.lines.append(tooManyLine());
        Entry entry;
        entry.state = Entry::State::settled;
        entry.outcome = std::move(outcome);
        entry.run = true;
        addLocked(std::move(entry), guard);
        return {};
    }
    Entry entry;
    entry.ticket = m_nextTicket++;
    entry.press = press;
    entry.url = url;
    Admission admission;
    if (m_active == 0 && m_waiting == 0) {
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

void PressQueue::addSettled(NotificationOutcome outcome) {
    std::unique_lock guard(m_lock);
    Entry entry;
    entry.state = Entry::State::settled;
    entry.run = atLimit();
    if (m_stopped && outcome.kind != Kind::notSent) {
        outcome.kind = Kind::cancelled;
        outcome.lines = {cancelledLine(0)};
    }
    entry.outcome = std::move(outcome);
    addLocked(std::move(entry), guard);
}

void PressQueue::addLocked(Entry entry, std::unique_lock<std::mutex>& guard) {
    if (m_entries.empty()) {
        // Nothing before it: handed on at once.
        m_deliver(std::move(entry.outcome));
        guard.unlock();
        delivered(true);
        return;
    }
    if (entry.run && joinRun(entry.outcome))
        return;
    m_entries.push_back(std::move(entry));
}

bool PressQueue::joinRun(const NotificationOutcome& outcome) {
    // A run takes presses that ended alike, read by the same loop in the same question, of its
    // own button only: the record counts each button's presses under that button and question.
    const auto alike = [&](const Entry& entry) {
        const NotificationOutcome& run = entry.outcome;
        return entry.run && run.kind == outcome.kind &&
               run.press.generation == outcome.press.generation &&
               run.press.question == outcome.press.question &&
               run.lines.size() == outcome.lines.size() &&
               (run.lines.isEmpty() || run.lines.first().message == outcome.lines.first().message);
    };
    if (m_entries.empty() || !alike(m_entries.back()))
        return false;
    // A flood that mixes the buttons goes on in two runs side by side at the end, one a button,
    // rather than in an entry for every change of button, which would grow without bound. The
    // runs at the end must hold every press since the first of them, so that none is skipped.
    Entry* runs[2] = {&m_entries.back(), nullptr};
    if (m_entries.size() >= 2) {
        Entry& before = m_entries.fromBack(1);
        if (alike(before) && before.outcome.press.character != runs[0]->outcome.press.character)
            runs[1] = &before;
    }
    quint64 from = runs[0]->outcome.press.id;
    quint64 held = runs[0]->outcome.presses;
    if (runs[1]) {
        from = std::min(from, runs[1]->outcome.press.id);
        held += runs[1]->outcome.presses;
    }
    if (from + held != outcome.press.id)
        return false;
    for (Entry* run : runs) {
        if (run && run->outcome.press.character == outcome.press.character) {
            run->outcome.presses += outcome.presses;
            run->outcome.runLastId = outcome.lastPressId();
            return true;
        }
    }
    // The first press of the other button: a run of its own, beside the one there is.
    return false;
}

bool PressQueue::isStarting(quint64 ticket) {
    std::lock_guard guard(m_lock);
    const Entry* entry = find(ticket);
    return entry && entry->state == Entry::State::starting;
}

PressQueue::Admission PressQueue::started(quint64 ticket, bool started, int sends) {
    std::lock_guard guard(m_lock);
    Admission admission;
    Entry* entry = find(ticket);
    if (!entry || entry->state != Entry::State::starting)
        return admission;
    if (started) {
        entry->state = Entry::State::inFlight;
    } else {
        entry->state = Entry::State::waiting;
        entry->written = sends;
        ++m_waiting;
        m_active = 0;
        admission.wakeNeeded = true;
    }
    return admission;
}

std::optional<PressQueue::Job> PressQueue::next(qint64 nowNs) {
    std::optional<Job> job;
    bool any = false;
    {
        std::unique_lock guard(m_lock);
        if (m_active != 0 || m_waiting == 0)
            return std::nullopt;
        // The waiting entries are in press order, so those past their deadline come first: they
        // are only marked here, too late to be worth anything to the game, and never sent.
        for (Entry& entry : m_entries) {
            if (entry.state != Entry::State::waiting)
                continue;
            const qint64 deadline = entry.press.readAtNs + m_deadlineNs;
            --m_waiting;
            if (nowNs >= deadline) {
                entry.state = Entry::State::settled;
                entry.end = Entry::End::timedOut;
                if (m_waiting == 0)
                    break;
                continue;
            }
            entry.state = Entry::State::inFlight;
            m_active = entry.ticket;
            job = Job{entry.ticket, entry.press, entry.url, deadline, entry.written};
            break;
        }
        any = deliverReady(guard);
    }
    delivered(any);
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
    bool any = false;
    {
        std::unique_lock guard(m_lock);
        Entry* entry = find(ticket);
        if (!entry || entry->state == Entry::State::settled)
            return; // cancelled meanwhile
        entry->state = Entry::State::settled;
        entry->outcome = std::move(outcome);
        if (m_active == ticket)
            m_active = 0;
        m_settledOne.notify_all();
        any = deliverReady(guard);
    }
    delivered(any);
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
        entry.state = Entry::State::settled;
        entry.end = Entry::End::cancelled;
        entry.sends = entry.ticket == inFlight ? sends : entry.written;
    }
    m_waiting = 0;
    m_active = 0;
    const bool any = deliverReady(guard);
    guard.unlock();
    delivered(any);
}

PressQueue::Entry* PressQueue::find(quint64 ticket) {
    // The few entries ahead of a press in flight are the ones settled but not yet handed on.
    for (Entry& entry : m_entries)
        if (entry.ticket == ticket && ticket != 0)
            return &entry;
    return nullptr;
}

bool PressQueue::deliverReady(std::unique_lock<std::mutex>& guard) {
    bool any = false;
    int piece = 0;
    while (!m_entries.empty() && m_entries.front().state == Entry::State::settled) {
        if (piece == deliveryPiece) {
            // Whoever waits for the lock (the read thread, for a press) gets it in between; the
            // entries stay in place meanwhile, so the order holds whoever hands on the next.
            guard.unlock();
            guard.lock();
            piece = 0;
            continue;
        }
        Entry entry = std::move(m_entries.front());
        m_entries.pop_front();
        NotificationOutcome outcome;
        if (entry.end == Entry::End::outcome) {
            outcome = std::move(entry.outcome);
        } else {
            outcome = outcomeFor(entry.press);
            if (entry.end == Entry::End::timedOut) {
                outcome.sends = entry.written;
                outcome.lines.append(timedOutLine());
            } else {
                outcome.kind = Kind::cancelled;
                outcome.sends = entry.sends;
                outcome.lines.append(cancelledLine(entry.sends));
            }
        }
        if (outcome.presses > 1 && !outcome.lines.isEmpty())
            outcome.lines.first().message +=
                QStringLiteral(" (%1 presses, none sent)").arg(outcome.presses);
        m_deliver(std::move(outcome));
        any = true;
        ++piece;
    }
    return any;
}

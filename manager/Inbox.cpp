#include "manager/Inbox.h"

#include "manager/Tasks.h"

void Inbox::addLocked(std::vector<Entry>& batch) {
    if (m_closed)
        return;
    for (Entry& entry : batch)
        m_entries.push_back(std::move(entry));
    if (m_entries.size() <= maxWaiting)
        return;
    // Down to half the limit at once, so that this happens once per many batches: whatever
    // must not be lost, and the newest lines.
    std::deque<Entry> kept;
    const size_t newest = maxWaiting / 2;
    const size_t older = m_entries.size() - newest;
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (i >= older || !m_entries[i].mayDrop)
            kept.push_back(std::move(m_entries[i]));
    m_entries.swap(kept);
}

void Inbox::add(std::vector<Entry>& batch) {
    {
        std::lock_guard guard(m_lock);
        addLocked(batch);
        if (!m_closed && !m_entries.empty())
            scheduleLocked();
    }
    batch.clear();
}

void Inbox::stage(std::vector<Entry>& batch) {
    {
        std::lock_guard guard(m_lock);
        addLocked(batch);
    }
    batch.clear();
}

void Inbox::add(Entry entry) {
    std::lock_guard guard(m_lock);
    if (m_closed)
        return;
    m_entries.push_back(std::move(entry));
    scheduleLocked();
}

void Inbox::scheduleLocked() {
    if (m_scheduled)
        return;
    m_scheduled = true;
    // The step holds the inbox only weakly: a manager that is gone leaves nothing to do.
    postToMainThread([weak = weak_from_this()] {
        if (const std::shared_ptr<Inbox> inbox = weak.lock()) {
            {
                std::lock_guard guard(inbox->m_lock);
                inbox->m_scheduled = false;
                if (inbox->m_closed)
                    return;
            }
            inbox->m_handle();
        }
    });
}

bool Inbox::take(Entry& entry) {
    if (m_taken.empty()) {
        std::lock_guard guard(m_lock);
        m_taken.swap(m_entries);
    }
    if (m_taken.empty())
        return false;
    entry = std::move(m_taken.front());
    m_taken.pop_front();
    return true;
}

size_t Inbox::waiting() const {
    std::lock_guard guard(m_lock);
    return m_taken.size() + m_entries.size();
}

void Inbox::scheduleAgain() {
    std::lock_guard guard(m_lock);
    if (!m_closed)
        scheduleLocked();
}

void Inbox::close() {
    std::deque<Entry> dropped;
    std::lock_guard guard(m_lock);
    m_closed = true;
    dropped.swap(m_entries);
    m_taken.clear();
}

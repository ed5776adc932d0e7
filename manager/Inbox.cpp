#include "manager/Inbox.h"

#include "manager/Tasks.h"

void Inbox::addLocked(std::vector<Entry>& batch) {
    if (m_closed)
        return;
    for (Entry& entry : batch)
        m_entries.push_back(std::move(entry));
    while (m_entries.size() > maxWaiting && m_entries.front().what == Entry::What::line &&
           m_entries.front().line.type == LogEntryType::data)
        m_entries.pop_front();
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
    std::lock_guard guard(m_lock);
    if (m_entries.empty())
        return false;
    entry = std::move(m_entries.front());
    m_entries.pop_front();
    return true;
}

void Inbox::close() {
    std::deque<Entry> dropped;
    std::lock_guard guard(m_lock);
    m_closed = true;
    dropped.swap(m_entries);
}

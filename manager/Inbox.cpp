#include "manager/Inbox.h"

#include "base/MainThread.h"

void Inbox::addLocked(std::vector<Entry>& batch) {
    if (m_closed)
        return;
    for (Entry& entry : batch)
        m_entries.push_back(std::move(entry));
    m_backlog.fetch_add(batch.size(), std::memory_order_relaxed);
}

void Inbox::add(std::vector<Entry>& batch) {
    bool post = false;
    {
        std::lock_guard guard(m_lock);
        addLocked(batch);
        post = !m_closed && !m_entries.empty() && claimSchedule();
    }
    batch.clear();
    if (post)
        schedule();
}

void Inbox::stage(std::vector<Entry>& batch) {
    {
        std::lock_guard guard(m_lock);
        addLocked(batch);
    }
    batch.clear();
}

void Inbox::stage(Entry entry) {
    std::lock_guard guard(m_lock);
    addLocked(std::move(entry));
}

void Inbox::wake() {
    bool post = false;
    {
        std::lock_guard guard(m_lock);
        post = !m_closed && !m_entries.empty() && claimSchedule();
    }
    if (post)
        schedule();
}

void Inbox::add(Entry entry) {
    bool post = false;
    {
        std::lock_guard guard(m_lock);
        post = addLocked(std::move(entry)) && claimSchedule();
    }
    if (post)
        schedule();
}

bool Inbox::addLocked(Entry entry) {
    if (m_closed)
        return false;
    m_entries.push_back(std::move(entry));
    m_backlog.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool Inbox::claimSchedule() {
    if (m_scheduled)
        return false;
    m_scheduled = true;
    return true;
}

void Inbox::schedule() {
    // Called with the lock let go: posting wakes the main thread, and a read thread that wants
    // the lock for a press must not wait for that wake. The step holds the inbox only weakly: a
    // manager that is gone leaves nothing to do.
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
    m_backlog.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void Inbox::scheduleAgain() {
    bool post = false;
    {
        std::lock_guard guard(m_lock);
        post = !m_closed && claimSchedule();
    }
    if (post)
        schedule();
}

void Inbox::close() {
    std::deque<Entry> dropped;
    std::lock_guard guard(m_lock);
    m_closed = true;
    dropped.swap(m_entries);
    m_taken.clear();
    m_backlog.store(0, std::memory_order_relaxed);
}

#include "manager/Inbox.h"

#include "base/MainThread.h"

#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// What the lists keep of their capacity once taken: a burst of the main thread being far behind
// must not hold its memory for the rest of the run.
constexpr size_t keptCapacity = 4096;

template <typename T> void emptyKeepingLittle(std::vector<T>& list) {
    if (list.capacity() > keptCapacity)
        std::vector<T>().swap(list);
    else
        list.clear();
}

} // namespace

Inbox::Inbox(std::function<void()> handle)
    : m_handle(std::move(handle)), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_wakeFd >= 0) {
        m_waker = new QSocketNotifier(qintptr(m_wakeFd), QSocketNotifier::Read);
        QObject::connect(m_waker, &QSocketNotifier::activated, m_waker, [this] { woken(); });
    }
}

Inbox::~Inbox() {
    if (m_waker && m_waker->thread() != QThread::currentThread()) {
        // Never closed, and going on another thread: its notifier goes on its own thread, and
        // the descriptor it watches stays open, so that its number cannot come back meanwhile.
        m_waker->disconnect();
        m_waker->deleteLater();
        return;
    }
    dropWaker();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void Inbox::dropWaker() {
    if (!m_waker)
        return;
    if (m_inWoken) {
        // Its own signal is being handled: it goes once that is over, unheard meanwhile.
        m_waker->setEnabled(false);
        m_waker->disconnect();
        m_waker->deleteLater();
    } else {
        delete m_waker;
    }
    m_waker = nullptr;
}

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

void Inbox::stage(NotificationOutcome outcome, const QDateTime& at) {
    std::lock_guard guard(m_lock);
    if (m_closed)
        return;
    Entry& entry = m_entries.emplace_back();
    entry.what = Entry::What::outcome;
    entry.at = at;
    entry.number = m_outcomes.size();
    m_outcomes.push_back(std::move(outcome));
    m_backlog.fetch_add(1, std::memory_order_relaxed);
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
    // Called with the lock let go: the wake it causes must not make a read thread that wants
    // the lock for a press wait for it.
    if (m_wakeFd >= 0) {
        const std::uint64_t one = 1;
        while (::write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        return;
    }
    // Without an eventfd (the process is out of descriptors): through the main thread's queue.
    postToMainThread([weak = weak_from_this()] {
        if (const std::shared_ptr<Inbox> inbox = weak.lock())
            inbox->woken();
    });
}

void Inbox::woken() {
    if (m_wakeFd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
    }
    {
        std::lock_guard guard(m_lock);
        m_scheduled = false;
        if (m_closed)
            return;
    }
    // The handler may end the manager, and with it this inbox: it stays until the handler is
    // done with it.
    const std::shared_ptr<Inbox> self = shared_from_this();
    m_inWoken = true;
    m_handle();
    m_inWoken = false;
}

bool Inbox::take(Entry& entry, NotificationOutcome& outcome) {
    if (m_next == m_taken.size()) {
        emptyKeepingLittle(m_taken);
        emptyKeepingLittle(m_takenOutcomes);
        m_next = 0;
        std::lock_guard guard(m_lock);
        m_taken.swap(m_entries);
        m_takenOutcomes.swap(m_outcomes);
    }
    if (m_next == m_taken.size())
        return false;
    entry = std::move(m_taken[m_next++]);
    if (entry.what == Entry::What::outcome)
        outcome = std::move(m_takenOutcomes[size_t(entry.number)]);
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
    std::vector<Entry> dropped;
    std::vector<NotificationOutcome> droppedOutcomes;
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
        dropped.swap(m_entries);
        droppedOutcomes.swap(m_outcomes);
    }
    m_taken.clear();
    m_takenOutcomes.clear();
    m_next = 0;
    m_backlog.store(0, std::memory_order_relaxed);
    dropWaker();
}

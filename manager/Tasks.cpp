#include "manager/Tasks.h"

#include <QCoreApplication>
#include <QThread>

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

CancellationToken::CancellationToken() : m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancellationToken::~CancellationToken() {
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void CancellationToken::cancel() {
    if (m_cancelled.exchange(true, std::memory_order_acq_rel))
        return;
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_wakeFd, &one, sizeof one);
    }
}

void startBackgroundTask(const char* name, std::function<void()> body) {
    std::thread thread(std::move(body));
    ::pthread_setname_np(thread.native_handle(), name);
    thread.detach();
}

namespace {

// Steps handed to the main thread. They wait under a std::mutex rather than in Qt's event
// queue: ThreadSanitizer sees this lock but not Qt's futex-based one. Qt only wakes the main
// thread, through a call made by name, so nothing built on the sending thread is read there
// outside the lock.
class MainThreadQueue : public QObject {
    Q_OBJECT
public:
    static std::mutex lock;
    static MainThreadQueue* instance;        // under `lock`
    std::deque<std::function<void()>> steps; // under `lock`

    MainThreadQueue() {
        std::lock_guard guard(lock);
        instance = this;
    }
    ~MainThreadQueue() override {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard guard(lock);
            instance = nullptr;
            dropped.swap(steps);
        }
        // Dropping the steps releases their waiters.
    }
    Q_INVOKABLE void runPending() {
        for (;;) {
            std::function<void()> step;
            {
                std::lock_guard guard(lock);
                if (steps.empty())
                    return;
                step = std::move(steps.front());
                steps.pop_front();
            }
            step();
        }
    }
};
std::mutex MainThreadQueue::lock;
MainThreadQueue* MainThreadQueue::instance = nullptr;

void createMainThreadQueue() {
    (new MainThreadQueue)->setParent(QCoreApplication::instance()); // goes with the application
}
Q_COREAPP_STARTUP_FUNCTION(createMainThreadQueue)

// False if there is no main thread to run it any more; the step is then dropped here.
bool post(std::function<void()> step) {
    std::lock_guard guard(MainThreadQueue::lock);
    MainThreadQueue* queue = MainThreadQueue::instance;
    if (!queue)
        return false;
    queue->steps.push_back(std::move(step));
    QMetaObject::invokeMethod(queue, "runPending", Qt::QueuedConnection);
    return true;
}

} // namespace

struct Completion::Latch {
    std::promise<void> done;
    ~Latch() { done.set_value(); }
};

void awaitOnMainThread(std::function<void(Completion)> start) {
    auto latch = std::make_shared<Completion::Latch>();
    std::future<void> done = latch->done.get_future();
    post([start = std::move(start), completion = Completion(std::move(latch))] {
        start(completion);
    });
    done.wait();
}

bool runOnMainThread(std::function<void()> step) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    Q_ASSERT(QThread::currentThread() != app->thread());
    bool ran = false;
    awaitOnMainThread([&](Completion) {
        step();
        ran = true;
    });
    return ran;
}

MainThreadLoop::MainThreadLoop(std::chrono::milliseconds interval, std::function<bool()> step,
                               QObject* parent)
    : QObject(parent), m_step(std::move(step)) {
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(interval);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
        // Re-armed only after the step, so attempts are `interval` apart from one's end to the
        // next one's start.
        if (m_step())
            m_timer.start();
    });
}

void MainThreadLoop::start() {
    m_timer.start();
}

void MainThreadLoop::cancel() {
    m_timer.stop();
}

#include "Tasks.moc"

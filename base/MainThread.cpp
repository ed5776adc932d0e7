#include "base/MainThread.h"

#include <QCoreApplication>

#include <deque>
#include <mutex>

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
            if (instance == this)
                instance = nullptr;
            dropped.swap(steps);
        }
        // The steps are dropped here, outside the lock.
    }
    // Runs the steps posted before it began. Steps posted meanwhile wake it again, after the
    // events that came in between, so a stream of steps never keeps the window from drawing.
    Q_INVOKABLE void runPending() {
        std::deque<std::function<void()>> due;
        {
            std::lock_guard guard(lock);
            due.swap(steps);
        }
        for (std::function<void()>& step : due)
            step();
    }
};
std::mutex MainThreadQueue::lock;
MainThreadQueue* MainThreadQueue::instance = nullptr;

void createMainThreadQueue() {
    (new MainThreadQueue)->setParent(QCoreApplication::instance()); // goes with the application
    // The application's destructor runs these first, before anything of it is torn down, so a
    // background thread can never post into an application half gone.
    qAddPostRoutine([] {
        std::lock_guard guard(MainThreadQueue::lock);
        MainThreadQueue::instance = nullptr;
    });
}
Q_COREAPP_STARTUP_FUNCTION(createMainThreadQueue)

} // namespace

bool postToMainThread(std::function<void()> step) {
    std::unique_lock guard(MainThreadQueue::lock);
    MainThreadQueue* queue = MainThreadQueue::instance;
    if (!queue) {
        guard.unlock();
        return false; // `step` goes with this frame, outside the lock
    }
    const bool wasEmpty = queue->steps.empty();
    queue->steps.push_back(std::move(step));
    // One wake runs every step waiting.
    if (wasEmpty)
        QMetaObject::invokeMethod(queue, "runPending", Qt::QueuedConnection);
    return true;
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

#include "MainThread.moc"

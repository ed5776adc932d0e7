#include "manager/Tasks.h"

#include <QCoreApplication>
#include <QThread>

#include <future>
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

bool runOnMainThread(std::function<void()> step) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return false;
    Q_ASSERT(QThread::currentThread() != app->thread());
    bool ran = false;
    // A blocking queued call: if the event is discarded at shutdown, Qt releases the waiter.
    QMetaObject::invokeMethod(
        app,
        [&] {
            step();
            ran = true;
        },
        Qt::BlockingQueuedConnection);
    return ran;
}

struct Completion::Latch {
    std::promise<void> done;
    ~Latch() { done.set_value(); }
};

void awaitOnMainThread(std::function<void(Completion)> start) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    auto latch = std::make_shared<Completion::Latch>();
    std::future<void> done = latch->done.get_future();
    QMetaObject::invokeMethod(
        app,
        [start = std::move(start), completion = Completion(std::move(latch))] {
            start(completion);
        },
        Qt::QueuedConnection);
    done.wait();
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

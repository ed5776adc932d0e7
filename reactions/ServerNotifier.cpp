#include "reactions/ServerNotifier.h"

#include "base/CancellationToken.h"
#include "reactions/HttpTransfer.h"
#include "reactions/PressQueue.h"
#include "reactions/TransferOutcome.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Kind = NotificationOutcome::Kind;
using Result = HttpTransfer::Result;

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct ServerNotifier::Impl {
    Impl(std::chrono::milliseconds deadline, Deliver deliver, Setup setup)
        : queue(deadline, std::move(deliver), std::move(setup.delivered)), deadline(deadline),
          transfer(setup.certificateAuthorities), problem(std::move(setup.problem)) {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread = std::thread([this] { run(); });
        ::pthread_setname_np(thread.native_handle(), "tapwarden-http");
    }

    ~Impl() {
        shutdown();
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void shutdown() {
        if (!stopping.exchange(true)) {
            {
                std::lock_guard guard(curlLock);
                const std::optional<Result> aborted = transfer.abort();
                queue.stop(aborted ? aborted->ticket : 0, aborted ? aborted->sends : 0);
            }
            wake();
        }
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }

    // Makes the notifier's thread look again at what it waits for.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    void notify(const Press& press, const QByteArray& url, const CancellationToken* stopped) {
        PressQueue::Admission admission = queue.add(press, url, stopped);
        if (admission.added == PressQueue::Added::startHere) {
            // Sent from here only on the connection kept open and idle, and only if the curl
            // lock is free: the read thread never waits for the notifier's thread. That thread
            // already watches the idle connection, so it sees the answer come without a wake,
            // unless libcurl wants more of it.
            // A press that cannot go out on the kept connection after all (it died as the request
            // went out) goes to the notifier's thread at once, with what was written of it.
            HttpTransfer::Start start;
            bool watched = false;
            const quint64 ticket = admission.job.ticket;
            if (curlLock.try_lock()) {
                if (queue.isStarting(ticket) && transfer.canSendAtOnce(admission.job.url)) {
                    start = transfer.start(std::move(admission.job), true);
                    watched = start.started && transfer.watchedAsItIs();
                }
                admission = queue.started(ticket, start.started, start.sends);
                curlLock.unlock();
            } else {
                admission = queue.started(ticket, false);
            }
            admission.wakeNeeded = admission.wakeNeeded || (start.started && !watched);
        }
        if (admission.wakeNeeded)
            wake();
    }

    // Starts what waits, in order, while nothing is in flight; notes what has ended.
    void pump(std::vector<Result>& ended) {
        for (;;) {
            if (std::optional<Result> done = transfer.takeFinished()) {
                queue.ended(done->ticket);
                ended.push_back(std::move(*done));
            }
            if (transfer.busy())
                return;
            std::optional<PressQueue::Job> job = queue.next(steadyNs());
            if (!job)
                return;
            transfer.start(std::move(*job), false);
        }
    }

    // The notifier's thread: waits for what the transfer in flight needs, and for the callers,
    // who may have changed what to wait for.
    void run() {
        if (!transfer.problem().isEmpty() && problem)
            problem(transfer.problem());
        std::vector<pollfd> fds;
        std::vector<Result> ended;
        while (!stopping) {
            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            int timeoutMs = -1;
            {
                std::lock_guard guard(curlLock);
                transfer.waitSet(fds, timeoutMs, deadline);
            }
            const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeoutMs);
            if (stopping)
                break;
            if (ready > 0 && fds[0].revents != 0) {
                uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
            }
            {
                std::lock_guard guard(curlLock);
                transfer.drive(fds);
                pump(ended);
            }
            // Answers are read, and their outcomes handed on, with no lock held but the
            // queue's, for a push.
            for (const Result& result : ended)
                queue.settle(result.ticket, outcomeOf(result));
            ended.clear();
        }
    }

    PressQueue queue;
    const std::chrono::milliseconds deadline;
    // Held across libcurl's work: by the notifier's thread, by cancelAll() and shutdown(), and
    // by a caller of notify() only when it was free.
    std::mutex curlLock;
    HttpTransfer transfer; // under curlLock
    const std::function<void(const QString&)> problem;
    int wakeFd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

ServerNotifier::ServerNotifier(std::chrono::milliseconds deadline, Deliver deliver, Setup setup)
    : d(std::make_unique<Impl>(deadline, std::move(deliver), std::move(setup))) {}

ServerNotifier::ServerNotifier(std::chrono::milliseconds deadline, Deliver deliver)
    : ServerNotifier(deadline, std::move(deliver), Setup()) {}

ServerNotifier::~ServerNotifier() = default;

QString ServerNotifier::notificationUrl(const QString& prefix, const QString& character) {
    return prefix + QStringLiteral("/api/v1/usbserial/") + character;
}

void ServerNotifier::notify(const Press& press, const QByteArray& url,
                            const LogLine& invalidUrlLine, const CancellationToken* stopped) {
    if (!url.isEmpty()) {
        d->notify(press, url, stopped);
        return;
    }
    NotificationOutcome outcome = PressQueue::outcomeFor(press);
    if (stopped && stopped->isCancelled()) {
        outcome.kind = Kind::cancelled;
        outcome.fromStoppedLoop = true;
        outcome.lines.append(PressQueue::cancelledLine(0));
    } else {
        outcome.lines.append(invalidUrlLine);
    }
    d->queue.addSettled(std::move(outcome));
}

void ServerNotifier::notSent(const Press& press) {
    NotificationOutcome outcome = PressQueue::outcomeFor(press);
    outcome.kind = Kind::notSent;
    outcome.roundTripUs = -1; // nothing went anywhere
    d->queue.addSettled(std::move(outcome));
}

void ServerNotifier::notSentRun(const Press& first, quint64 count, bool requestsOn) {
    NotificationOutcome outcome = PressQueue::outcomeFor(first);
    outcome.presses = count;
    if (requestsOn)
        outcome.lines.append(PressQueue::tooManyLine());
    else
        outcome.kind = Kind::notSent;
    outcome.roundTripUs = -1;
    d->queue.addSettled(std::move(outcome));
}

void ServerNotifier::cancelAll() {
    {
        std::lock_guard guard(d->curlLock);
        const std::optional<Result> aborted = d->transfer.abort();
        d->queue.cancelAll(aborted ? aborted->ticket : 0, aborted ? aborted->sends : 0);
    }
    d->wake();
}

void ServerNotifier::shutdown() {
    d->shutdown();
}

#include "reactions/ServerNotifier.h"

#include "manager/Tasks.h"
#include "reactions/FailureText.h"
#include "reactions/ProxyRules.h"
#include "reactions/ServerAnswer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Kind = NotificationOutcome::Kind;

constexpr long maxRedirects = 5;
// What is kept of the body of an answer other than 200: enough for the server's own reason.
constexpr qsizetype maxErrorBodySize = 4096;
// How long the body of such an answer may take once its headers are in; the press behind it
// should not wait for a slow error page.
constexpr auto errorBodyGrace = std::chrono::milliseconds(500);

const QString canceledText = QStringLiteral("Operation canceled");

qint64 steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

LogLine fetchFailed(const QString& description) {
    return {QStringLiteral("-> Fetch failed: ") + description, LogEntryType::error};
}

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

struct ServerNotifier::Impl {
    struct Waiting {
        Press press;
        QByteArray url;
        LogLine invalidUrlLine;
        bool cancelled = false;
    };
    // The transfer of the press in flight.
    struct Transfer {
        Press press;
        QByteArray body;
        bool cut = false;         // the body went past what is kept, and was let go
        int finalStatus = 0;      // of the answer that counts, once its headers are in
        bool sawLocation = false; // the answer being read names a place to go
        Clock::time_point errorBodyDeadline{};
    };

    Impl(std::chrono::milliseconds timeout, Deliver deliver)
        : deliver(std::move(deliver)), proxies(ProxySettings::fromEnvironment()) {
        initialiseCurlOnce();
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);

        // One handle for every request: it also keeps the TLS session for the next connection.
        easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Quitting must not wait for a name lookup that hangs.
        curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, maxRedirects);
        // The path goes out as it was written.
        curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(timeout.count()));
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::onBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.noProxy.constData());

        thread = std::thread([this] { run(); });
        ::pthread_setname_np(thread.native_handle(), "tapwarden-http");
    }

    ~Impl() {
        shutdown();
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }

    void shutdown() {
        {
            std::lock_guard guard(lock);
            if (stopping)
                return;
            stopping = true;
            cancelEverything();
        }
        wake();
        if (thread.joinable())
            thread.join();
    }

    // Makes the notifier's thread look again at what it waits for.
    void wake() const {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    // --- under `lock` from here on ---

    void notify(Waiting item) {
        if (stopping) {
            settleCancelled(item.press);
            return;
        }
        if (qsizetype(waiting.size()) >= maxWaiting) {
            // Never silence: a press that does not fit says so at once.
            NotificationOutcome outcome = outcomeFor(item.press);
            outcome.lines.append(
                fetchFailed(QStringLiteral("Too many presses are waiting for the server")));
            deliver(std::move(outcome));
            return;
        }
        waiting.push_back(std::move(item));
        pump();
    }

    void cancelEverything() {
        if (inFlight) {
            curl_multi_remove_handle(multi, easy);
            const Press press = inFlight->press;
            inFlight.reset();
            settleCancelled(press);
        }
        while (!waiting.empty()) {
            const Press press = waiting.front().press;
            waiting.pop_front();
            settleCancelled(press);
        }
    }

    NotificationOutcome outcomeFor(const Press& press) const {
        NotificationOutcome outcome;
        outcome.press = press;
        outcome.roundTripUs = (steadyNs() - press.readAtNs) / 1000;
        return outcome;
    }

    void settleCancelled(const Press& press, bool fromStoppedLoop = false) {
        NotificationOutcome outcome = outcomeFor(press);
        outcome.kind = Kind::cancelled;
        outcome.fromStoppedLoop = fromStoppedLoop;
        outcome.lines.append(fetchFailed(canceledText));
        deliver(std::move(outcome));
    }

    // Settles what has ended and starts what waits, in order, until a request is in flight or
    // nothing waits. Presses that end without the network end here, in their turn.
    void pump() {
        for (;;) {
            takeFinished();
            if (inFlight || waiting.empty())
                return;
            Waiting item = std::move(waiting.front());
            waiting.pop_front();
            if (item.cancelled) {
                settleCancelled(item.press, true);
            } else if (item.url.isEmpty()) {
                NotificationOutcome outcome = outcomeFor(item.press);
                outcome.lines.append(item.invalidUrlLine);
                deliver(std::move(outcome));
            } else {
                start(std::move(item));
            }
        }
    }

    void start(Waiting item) {
        inFlight = Transfer{}; // not emplace(): clang 14 cannot see it default-constructible here
        inFlight->press = item.press;
        errorBuffer[0] = '\0';
        // Set again only when it changes: presses mostly repeat the address of the one before.
        // An empty proxy also keeps libcurl from reading the environment.
        if (item.url != urlSet) {
            urlSet = item.url;
            curl_easy_setopt(easy, CURLOPT_URL, urlSet.constData());
            curl_easy_setopt(easy, CURLOPT_PROXY, proxyFor(urlSet).constData());
        }
        curl_multi_add_handle(multi, easy);
        int running = 0;
        // Runs the transfer as far as it goes without waiting: on a connection kept alive, the
        // request is on the wire when this returns.
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }

    // The proxy for `url`, or empty for none. Decided once per prefix: the presses of both
    // buttons share it.
    const QByteArray& proxyFor(const QByteArray& url) {
        const QByteArray prefix = url.left(url.lastIndexOf('/'));
        if (prefix != proxyDecidedFor) {
            proxyDecided = proxies.proxyFor(url);
            proxyDecidedFor = prefix;
        }
        return proxyDecided;
    }

    void takeFinished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE || !inFlight)
                continue;
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(multi, easy);
            finish(result);
        }
    }

    // Settles the press in flight; `result` is none when it was cut short by us.
    void finish(std::optional<CURLcode> result) {
        const Transfer transfer = std::move(*inFlight);
        inFlight.reset();
        NotificationOutcome outcome = outcomeFor(transfer.press);
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        outcome.httpStatus = int(status);

        if (transfer.finalStatus != 0 && transfer.finalStatus != 200) {
            // Settled by its status, whatever became of its body.
            answer::settle(outcome, transfer.finalStatus, transfer.body,
                           transfer.cut || !result || *result != CURLE_OK);
        } else if (result && *result == CURLE_OK && transfer.finalStatus == 0) {
            // libcurl takes a connection closed inside the headers for the end of them.
            outcome.kind = Kind::failed;
            outcome.lines.append(fetchFailed(fetchFailureText(CURLE_PARTIAL_FILE, {}, 0)));
        } else if (result &&
                   (*result == CURLE_OK || (*result == CURLE_WRITE_ERROR && transfer.cut))) {
            answer::settle(outcome, 200, transfer.body, transfer.cut);
        } else {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            long redirects = 0;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
            outcome.kind = Kind::failed;
            outcome.lines.append(fetchFailed(fetchFailureText(
                int(result.value_or(CURLE_ABORTED_BY_CALLBACK)),
                QString::fromUtf8(errorBuffer).trimmed(), int(osErrno), redirects > 0)));
        }
        deliver(std::move(outcome));
    }

    bool errorBodyOverdue(Clock::time_point now) const {
        return inFlight && inFlight->finalStatus != 0 && inFlight->finalStatus != 200 &&
               now >= inFlight->errorBodyDeadline;
    }

    // The notifier's thread: waits for what the transfer in flight needs, and for notify() and
    // cancelAll(), which may have changed what to wait for.
    void run() {
        std::unique_lock guard(lock);
        std::vector<pollfd> fds;
        while (!stopping) {
            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            for (const auto& [fd, what] : sockets) {
                short events = 0;
                if (what & CURL_POLL_IN)
                    events |= POLLIN;
                if (what & CURL_POLL_OUT)
                    events |= POLLOUT;
                fds.push_back({fd, events, 0});
            }
            int timeoutMs = -1;
            const auto now = Clock::now();
            const auto waitUntil = [&](Clock::time_point deadline) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
                const int wait = int(std::max<qint64>(0, ms.count()));
                timeoutMs = timeoutMs < 0 ? wait : std::min(timeoutMs, wait);
            };
            if (timerDeadline)
                waitUntil(*timerDeadline);
            if (inFlight && inFlight->finalStatus != 0 && inFlight->finalStatus != 200)
                waitUntil(inFlight->errorBodyDeadline);

            guard.unlock();
            const int ready = ::poll(fds.data(), nfds_t(fds.size()), timeoutMs);
            guard.lock();
            if (stopping)
                break;

            if (ready > 0 && fds[0].revents != 0) {
                uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(wakeFd, &count, sizeof count);
            }
            int running = 0;
            for (size_t i = 1; ready > 0 && i < fds.size(); ++i) {
                if (fds[i].revents == 0)
                    continue;
                int flags = 0;
                if (fds[i].revents & (POLLIN | POLLHUP))
                    flags |= CURL_CSELECT_IN;
                if (fds[i].revents & POLLOUT)
                    flags |= CURL_CSELECT_OUT;
                if (fds[i].revents & (POLLERR | POLLNVAL))
                    flags |= CURL_CSELECT_ERR;
                curl_multi_socket_action(multi, fds[i].fd, flags, &running);
            }
            if (timerDeadline && Clock::now() >= *timerDeadline) {
                timerDeadline.reset();
                curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            }
            takeFinished();
            if (errorBodyOverdue(Clock::now())) {
                curl_multi_remove_handle(multi, easy);
                finish(std::nullopt);
            }
            pump();
        }
    }

    // --- libcurl's callbacks: they run inside its calls, so under `lock` ---

    static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
        auto* d = static_cast<Impl*>(self);
        if (what == CURL_POLL_REMOVE)
            d->sockets.erase(fd);
        else
            d->sockets[fd] = what;
        return 0;
    }

    static int onTimer(CURLM*, long timeoutMs, void* self) {
        auto* d = static_cast<Impl*>(self);
        if (timeoutMs < 0)
            d->timerDeadline.reset();
        else
            d->timerDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        return 0;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        auto* d = static_cast<Impl*>(self);
        const size_t length = size * count;
        if (!d->inFlight)
            return length;
        Transfer& t = *d->inFlight;
        const QByteArray line = QByteArray::fromRawData(data, qsizetype(length)).trimmed();
        if (line.startsWith("HTTP/")) {
            t.sawLocation = false; // a new answer begins, after a redirect or a 1xx
        } else if (line.size() > 9 && line.left(9).toLower() == "location:") {
            t.sawLocation = true;
        } else if (line.isEmpty()) {
            long status = 0;
            curl_easy_getinfo(d->easy, CURLINFO_RESPONSE_CODE, &status);
            const bool followed =
                t.sawLocation &&
                (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
            if (status >= 200 && !followed) {
                t.finalStatus = int(status);
                t.errorBodyDeadline = Clock::now() + errorBodyGrace;
            }
        }
        return length;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        auto* d = static_cast<Impl*>(self);
        const size_t length = size * count;
        if (!d->inFlight)
            return 0;
        Transfer& t = *d->inFlight;
        if (t.finalStatus == 0)
            return length; // the body of an answer that sends us elsewhere
        const qsizetype keep = t.finalStatus == 200 ? maxBodySize : maxErrorBodySize;
        const qsizetype room = keep - t.body.size();
        if (qsizetype(length) > room) {
            // However it would end, it is no longer an answer to read whole.
            t.body.append(data, std::max<qsizetype>(0, room));
            t.cut = true;
            return 0;
        }
        t.body.append(data, qsizetype(length));
        return length;
    }

    std::mutex lock;
    const Deliver deliver;
    const ProxySettings proxies;
    int wakeFd = -1;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::map<curl_socket_t, int> sockets;
    std::optional<Clock::time_point> timerDeadline;
    std::deque<Waiting> waiting;
    std::optional<Transfer> inFlight;
    QByteArray urlSet; // what CURLOPT_URL holds
    QByteArray proxyDecidedFor;
    QByteArray proxyDecided;
    bool stopping = false;
    std::thread thread;
};

ServerNotifier::ServerNotifier(std::chrono::milliseconds transferTimeout, Deliver deliver)
    : d(std::make_unique<Impl>(transferTimeout, std::move(deliver))) {}

ServerNotifier::~ServerNotifier() = default;

QString ServerNotifier::notificationUrl(const QString& prefix, const QString& character) {
    return prefix + QStringLiteral("/api/v1/usbserial/") + character;
}

void ServerNotifier::notify(const Press& press, const QByteArray& url,
                            const LogLine& invalidUrlLine, const CancellationToken* stopped) {
    {
        std::lock_guard guard(d->lock);
        // Checked under the lock that cancelAll() takes, so a press is either cancelled by it
        // or sees the cancellation here: it never slips out after a disconnect.
        d->notify({press, url, invalidUrlLine, stopped && stopped->isCancelled()});
    }
    d->wake();
}

void ServerNotifier::cancelAll() {
    {
        std::lock_guard guard(d->lock);
        d->cancelEverything();
    }
    d->wake();
}

void ServerNotifier::shutdown() {
    d->shutdown();
}

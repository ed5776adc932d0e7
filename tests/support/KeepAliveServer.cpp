/*
 * Runs a small blocking-socket HTTP server on one thread that multiplexes its connections with
 * ppoll. The constructor opens the listener and starts the thread; serve() then loops until the
 * destructor sets the stop flag and wakes it through an eventfd. A round closes expired
 * connections first, then accepts new ones, then reads and answers requests. The key counts and
 * the time of the last answer are shared with the test's thread under a mutex, the connection
 * counters are atomics, and the client list stays local to serve().
 */
#include "support/KeepAliveServer.h"

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Content-Length has to match the body, here 37 bytes; with a wrong number a client would wait for
// more or misread the next answer on the connection.
constexpr char answer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                          "37\r\n\r\n{\"player\":\"Blue\",\"clientsNotified\":3}";

using Clock = KeepAliveServer::Clock;

struct Client {
    int fd = -1;
    std::string buffer;
    // The maximum time point stands for no limit, so such a client neither shortens the wait nor
    // expires.
    Clock::time_point idleUntil = Clock::time_point::max();
};

} // namespace

// The port is left at 0 for the kernel to pick and read back with getsockname. The socket already
// listens when the constructor returns, so a client can connect before the thread has reached its
// first accept.
KeepAliveServer::KeepAliveServer(Closing closing) : m_closing(closing) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 16);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because serve() uses the listener and the eventfd from its first round.
    m_thread = std::thread([this] { serve(); });
}

KeepAliveServer::~KeepAliveServer() {
    // The flag is set before the wake-up, so the loop sees it when ppoll returns. The descriptors
    // are closed only after the join, while nothing polls them any more.
    m_stop = true;
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_wake, &one, sizeof one);
    m_thread.join();
    ::close(m_wake);
    ::close(m_listener);
}

QString KeepAliveServer::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

KeepAliveServer::Clock::time_point KeepAliveServer::lastAnswered() const {
    std::lock_guard guard(m_mutex);
    return m_lastAnswered;
}

std::map<QByteArray, int> KeepAliveServer::keys() const {
    std::lock_guard guard(m_mutex);
    return m_keys;
}

Clock::time_point KeepAliveServer::idleUntil(Clock::time_point from) const {
    return m_closing.idleLimit.count() > 0 ? from + m_closing.idleLimit : Clock::time_point::max();
}

void KeepAliveServer::serve() {
    std::vector<Client> clients;
    std::vector<pollfd> fds;
    while (!m_stop) {
        fds.clear();
        // The list is rebuilt every round with fixed places: 0 is the eventfd, 1 the listener
        // (read below as fds[1]), and clients follow from 2.
        fds.push_back({m_wake, POLLIN, 0});
        fds.push_back({m_listener, POLLIN, 0});
        auto until = Clock::time_point::max();
        for (const Client& client : clients) {
            fds.push_back({client.fd, POLLIN, 0});
            until = std::min(until, client.idleUntil);
        }
        // To the microsecond: the close is meant to fall at a chosen moment.
        timespec wait{};
        timespec* timeout = nullptr;
        if (until != Clock::time_point::max()) {
            // A deadline already past gives zero, an immediate return; ppoll rejects a negative
            // timeout.
            const auto left = std::max(Clock::duration::zero(), until - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            // Split into whole seconds and the rest: 1'500'000'000 ns becomes {1, 500'000'000}.
            wait = {time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
            timeout = &wait;
        }
        ::ppoll(fds.data(), nfds_t(fds.size()), timeout, nullptr);
        // Idle past its time: closed, even with a request that has just come in unread.
        const auto now = Clock::now();
        for (auto it = clients.begin(); it != clients.end();) {
            if (now >= it->idleUntil) {
                ::close(it->fd);
                ++m_idleCloses;
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
        if (fds[1].revents & POLLIN) {
            int fd;
            // The listener is non-blocking, so this takes all waiting connections and ends with -1
            // once there are none. The accepted sockets themselves are blocking.
            while ((fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
                clients.push_back({fd, {}, idleUntil(Clock::now())});
                ++m_connections;
            }
        }
        for (auto it = clients.begin(); it != clients.end();) {
            // Asked again for each client: after the erasing and accepting above, positions in
            // `fds` no longer match those in `clients`. The zero timeout keeps the round moving,
            // and reading only when poll reports something keeps the blocking read from stalling
            // it.
            pollfd ready{it->fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0) {
                ++it;
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(it->fd, chunk, sizeof chunk);
            // 0 means the client has closed its side, a negative value an error; either way the
            // connection is dropped.
            if (n <= 0) {
                ::close(it->fd);
                it = clients.erase(it);
                continue;
            }
            it->buffer.append(chunk, size_t(n));
            size_t end;
            bool closed = false;
            // One read may bring part of a request or several. An unfinished head stays in the
            // buffer for a later round, and complete ones are handled in turn. A head ends at the
            // blank line and no body is expected.
            while ((end = it->buffer.find("\r\n\r\n")) != std::string::npos) {
                const std::string head = it->buffer.substr(0, end);
                it->buffer.erase(0, end + 4);
                QByteArray key;
                // The leading line break ties the match to the start of a header line; the
                // spelling must match exactly, including case.
                static constexpr char name[] = "\r\nIdempotency-Key: ";
                if (const size_t at = head.find(name); at != std::string::npos) {
                    const size_t from = at + sizeof name - 1;
                    // If the key is in the last header, no line break follows it in `head`; find
                    // then gives npos and substr takes everything to the end.
                    key = QByteArray::fromStdString(
                        head.substr(from, head.find("\r\n", from) - from));
                }
                {
                    std::lock_guard guard(m_mutex);
                    // Counted before the choice below, so a request left unanswered counts too.
                    // Requests without the header share the empty key.
                    ++m_keys[key];
                }
                ++m_requests;
                // With unansweredEvery = 3, requests 3, 6 and 9 get no answer, whichever
                // connections they come on.
                if (m_closing.unansweredEvery > 0 && m_requests % m_closing.unansweredEvery == 0) {
                    closed = true;
                    break;
                }
                // Noted before it goes: whoever has the answer finds it noted.
                const auto answered = Clock::now();
                it->idleUntil = idleUntil(answered);
                {
                    std::lock_guard guard(m_mutex);
                    m_lastAnswered = answered;
                }
                [[maybe_unused]] auto w = ::write(it->fd, answer, sizeof answer - 1);
            }
            if (closed) {
                ::close(it->fd);
                it = clients.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Client& client : clients)
        ::close(client.fd);
}

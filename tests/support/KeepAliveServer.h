#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

// An HTTP/1.1 server on 127.0.0.1 with a thread of its own, so that it closes a connection at
// its own moment, inside a client's call if it falls there, which a server driven by the test's
// event loop cannot do. Every GET is answered at once with a good answer, except as `Closing`
// says; the server counts the requests of each Idempotency-Key.
class KeepAliveServer {
public:
    using Clock = std::chrono::steady_clock;

    struct Closing {
        // A connection left idle this long after its last answer (or its start) is closed at
        // that moment, as by a server's keep-alive time; a request that arrives just then is
        // lost with it, unanswered. Zero: never.
        std::chrono::microseconds idleLimit{0};
        // Every this many requests, counted over all connections, one is read and its
        // connection closed without an answer. Zero: none.
        int unansweredEvery = 0;
    };

    explicit KeepAliveServer(Closing closing);
    ~KeepAliveServer();
    KeepAliveServer(const KeepAliveServer&) = delete;
    KeepAliveServer& operator=(const KeepAliveServer&) = delete;

    QString origin() const;
    // When the last answer went out; its connection closes idleLimit later.
    Clock::time_point lastAnswered() const;
    // The requests that came with each key.
    std::map<QByteArray, int> keys() const;
    int connections() const { return m_connections; }
    // Connections closed for being idle.
    int idleCloses() const { return m_idleCloses; }

private:
    Clock::time_point idleUntil(Clock::time_point from) const;
    void serve();

    const Closing m_closing;
    int m_requests = 0; // on the server's thread
    int m_listener = -1;
    int m_wake = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_idleCloses{0};
    mutable std::mutex m_mutex;
    Clock::time_point m_lastAnswered{};
    std::map<QByteArray, int> m_keys;
    std::thread m_thread;
};

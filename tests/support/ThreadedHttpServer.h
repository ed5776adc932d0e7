#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

// An HTTP server on 127.0.0.1 with a thread of its own, so that the moment a request arrives is
// taken when it arrives, whatever the test's main thread is doing. Answers every GET at once
// with `answer`, on a connection kept alive, one client at a time. With Keep::count it only
// counts the requests, for a run whose memory is being watched.
class ThreadedHttpServer {
public:
    using Clock = std::chrono::steady_clock;
    struct Arrival {
        Clock::time_point at;
        QByteArray target;
    };

    enum class Keep { arrivals, count };

    static constexpr const char* blueAnswer = R"({"player":"Blue","clientsNotified":3})";

    explicit ThreadedHttpServer(QByteArray body = blueAnswer, Keep keep = Keep::arrivals);
    ~ThreadedHttpServer();
    ThreadedHttpServer(const ThreadedHttpServer&) = delete;
    ThreadedHttpServer& operator=(const ThreadedHttpServer&) = delete;

    QString origin() const;
    quint16 port() const { return m_port; }
    std::vector<Arrival> arrivals() const;
    size_t arrivalCount() const;

private:
    void serve();

    QByteArray m_answer;
    const Keep m_keep;
    std::atomic<size_t> m_count{0};
    int m_listener = -1;
    std::atomic<int> m_client{-1};
    quint16 m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Arrival> m_arrivals;
};

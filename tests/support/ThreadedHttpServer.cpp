#include "support/ThreadedHttpServer.h"

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

ThreadedHttpServer::ThreadedHttpServer(QByteArray body, Keep keep) : m_keep(keep) {
    m_answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               QByteArray::number(body.size()) + "\r\n\r\n" + body;
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(m_listener, 4);
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

ThreadedHttpServer::~ThreadedHttpServer() {
    ::shutdown(m_listener, SHUT_RDWR);
    if (const int client = m_client.load(); client >= 0)
        ::shutdown(client, SHUT_RDWR);
    m_thread.join();
    ::close(m_listener);
}

QString ThreadedHttpServer::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

std::vector<ThreadedHttpServer::Arrival> ThreadedHttpServer::arrivals() const {
    std::lock_guard lock(m_mutex);
    return m_arrivals;
}

size_t ThreadedHttpServer::arrivalCount() const {
    return m_count.load();
}

void ThreadedHttpServer::serve() {
    int client;
    while ((client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        m_client = client;
        std::string buffer;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(client, chunk, sizeof chunk)) > 0) {
            const auto now = Clock::now();
            buffer.append(chunk, size_t(n));
            size_t end;
            while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
                if (m_keep == Keep::arrivals) {
                    const size_t lineEnd = buffer.find("\r\n");
                    const std::string line = buffer.substr(0, lineEnd);
                    const size_t first = line.find(' ');
                    const size_t second = line.find(' ', first + 1);
                    std::lock_guard lock(m_mutex);
                    m_arrivals.push_back({now, QByteArray::fromStdString(
                                                   line.substr(first + 1, second - first - 1))});
                }
                ++m_count;
                buffer.erase(0, end + 4);
                [[maybe_unused]] auto written =
                    ::write(client, m_answer.constData(), size_t(m_answer.size()));
            }
        }
        m_client = -1;
        ::close(client);
    }
}

#pragma once

// The server side of fuzz_http_transfer, in the fuzzer's own process on 127.0.0.1: every
// connection the transfer opens, whatever its address, comes here (the transfer's connector
// points it here), and the server answers each request it reads with the next answer the script
// holds for that connection. It is TCP: libcurl 7.88 cannot take a socket already connected (it
// connects it again, CURL_SOCKOPT_ALREADY_CONNECTED notwithstanding), so a socket pair will not
// do, and it never reuses a connection to a Unix socket of the abstract namespace.
//
// The script: connections separated by GS (0x1d), each the answers it gives in turn separated by
// RS (0x1e). Inside an answer, US (0x1f) holds the rest back until the transfer has read all that
// came before (so that it reads in pieces where the input says), and FS (0x1c) followed by a
// byte n stands for (n % 32) × 64 KiB of 'x' (a long body in a short input). A connection beyond
// the script's is refused.

#include <QByteArray>
#include <QByteArrayList>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

class ScriptedServer {
public:
    static constexpr char nextConnection = '\x1d';
    static constexpr char nextAnswer = '\x1e';
    static constexpr char pause = '\x1f';
    static constexpr char filler = '\x1c';
    static constexpr qsizetype fillerUnit = 64 * 1024;
    // All the answers of one input together, fillers included: past the 1 MiB a body may have.
    static constexpr qsizetype maxScriptSize = 3 * 1024 * 1024;

    // What the server saw while one press was in flight.
    struct Seen {
        int requests = 0;             // HTTP requests read
        int requestsBeforeAnswer = 0; // of them, before any byte of an answer went out
        int connections = 0;          // connections asked for, refused ones included
        int hangUps = 0;              // connections the server closed
        bool answerBegun = false;     // a byte of an answer went out
        // A request or a connection came after the last byte of an answer went out.
        bool wentOnAfterAnswer = false;
        QByteArrayList keys;           // the Idempotency-Key header of each HTTP request
        int requestsWithoutOneKey = 0; // HTTP requests with none, or with several
    };

    // `hangUpOnRequest`: a connection whose answers are all out is closed when the next request
    // comes on it (the kept connection that dies under a request); otherwise right after its last
    // answer.
    ScriptedServer(const QByteArray& script, bool hangUpOnRequest)
        : m_hangUpOnRequest(hangUpOnRequest), m_listener(listener()) {
        socklen_t length = sizeof m_address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&m_address), &length);
        dropWaiting();
        qsizetype total = 0;
        for (const QByteArray& connection : script.split(nextConnection)) {
            std::vector<Answer> answers;
            for (const QByteArray& text : connection.split(nextAnswer)) {
                Answer answer;
                for (qsizetype i = 0; i < text.size(); ++i) {
                    if (text[i] == pause) {
                        answer.pauses.push_back(answer.bytes.size());
                    } else if (text[i] == filler && i + 1 < text.size()) {
                        const qsizetype length =
                            std::min<qsizetype>(fillerUnit * (uchar(text[++i]) % 32),
                                                maxScriptSize - total - answer.bytes.size());
                        answer.bytes.append(std::max<qsizetype>(0, length), 'x');
                    } else {
                        answer.bytes.append(text[i]);
                    }
                }
                total += answer.bytes.size();
                answers.push_back(std::move(answer));
            }
            m_scripts.push_back(std::move(answers));
        }
    }

    ~ScriptedServer() {
        hangUpAll();
        dropWaiting();
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // The transfer's connector: a socket for libcurl to connect to this server, or -1 (refused)
    // once the script has no more connections.
    int connect(curl_sockaddr& address) {
        ++m_seen.connections;
        noteGoingOn();
        if (m_asked == m_scripts.size()) {
            errno = ECONNREFUSED;
            return -1;
        }
        ++m_asked;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.family = AF_INET;
        address.socktype = SOCK_STREAM;
        address.protocol = IPPROTO_TCP;
        address.addrlen = sizeof m_address;
        std::memcpy(&address.addr, &m_address, sizeof m_address);
        if (fd >= 0) {
            // A number given before and closed since is this socket's now.
            m_transferEnds.erase(std::remove(m_transferEnds.begin(), m_transferEnds.end(), fd),
                                 m_transferEnds.end());
            m_transferEnds.push_back(fd);
        }
        return fd;
    }

    // Takes the connections made, reads what came and writes what is due, without waiting.
    void serve() {
        for (;;) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(m_listener, reinterpret_cast<sockaddr*>(&peer), &length,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                break;
            Connection connection;
            connection.fd = fd;
            connection.peerPort = peer.sin_port;
            // The transfer's end of it, to see what it has not read yet.
            for (auto it = m_transferEnds.begin(); it != m_transferEnds.end(); ++it) {
                if (localPort(*it) == peer.sin_port) {
                    connection.transferEnd = *it;
                    m_transferEnds.erase(it);
                    break;
                }
            }
            if (m_accepted < m_scripts.size())
                connection.answers = std::move(m_scripts[m_accepted++]);
            m_connections.push_back(std::move(connection));
        }
        for (Connection& c : m_connections) {
            if (c.fd < 0)
                continue;
            read(c);
            write(c);
        }
    }

    // Nothing to write, and all written read by the transfer: whatever it waits for will not
    // come.
    bool idle() {
        for (Connection& c : m_connections)
            if (c.fd >= 0 && (c.writing || !c.request.isEmpty() || unreadByTransfer(c) > 0))
                return false;
        return true;
    }

    // The events to wait for: the server's sockets, appended to `fds`.
    void waitSet(std::vector<pollfd>& fds) const {
        fds.push_back({m_listener, POLLIN, 0});
        for (const Connection& c : m_connections)
            if (c.fd >= 0)
                fds.push_back({c.fd, short(POLLIN | (c.writing ? POLLOUT : 0)), 0});
    }

    // Closes every connection still open; whether there was one.
    bool hangUpAll() {
        bool any = false;
        for (Connection& c : m_connections) {
            if (c.fd >= 0) {
                hangUp(c);
                any = true;
            }
        }
        return any;
    }

    bool answerBegun() const { return m_seen.answerBegun; }
    // What was seen since the last call.
    Seen takeSeen() { return std::exchange(m_seen, Seen()); }

private:
    struct Answer {
        QByteArray bytes;
        std::vector<qsizetype> pauses; // offsets in `bytes`
    };
    struct Connection {
        int fd = -1; // the server's end; -1 once closed
        in_port_t peerPort = 0;
        int transferEnd = -1; // the transfer's, while it has it
        std::vector<Answer> answers;
        size_t next = 0;      // the answer to give to the next request
        bool writing = false; // answers[next - 1] is going out
        qsizetype written = 0;
        size_t nextPause = 0;
        int waiting = 0; // requests read and not yet answered
        QByteArray request;
    };

    // One for the process: a port of its own for each input would use up the ports, each
    // connection closed lingering for a minute.
    static int listener() {
        static const int fd = [] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 64) != 0) {
                std::perror("the fuzzer's server");
                std::abort();
            }
            return fd;
        }();
        return fd;
    }

    // Connections the last input's transfer made and this server did not take: not this input's.
    void dropWaiting() {
        for (int fd; (fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            ::close(fd);
    }

    static in_port_t localPort(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sin_family != AF_INET)
            return 0;
        return address.sin_port;
    }

    // What the transfer has not read yet of what was written to it: 0 once it has closed its
    // end (its number may name another file by then).
    int unreadByTransfer(Connection& c) {
        if (c.transferEnd >= 0 && localPort(c.transferEnd) != c.peerPort)
            c.transferEnd = -1;
        int unread = 0;
        if (c.transferEnd < 0 || ::ioctl(c.transferEnd, FIONREAD, &unread) != 0)
            return 0;
        return unread;
    }

    void noteGoingOn() {
        if (m_seen.answerBegun)
            m_seen.wentOnAfterAnswer = true;
    }

    void read(Connection& c) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            c.request.append(buffer, n);
        }
        // HTTP requests end at their blank line; anything else (a TLS handshake) is taken as a
        // request as it comes.
        while (c.fd >= 0 && !c.request.isEmpty()) {
            if (!c.request.startsWith("GET ")) {
                if (QByteArrayLiteral("GET ").startsWith(c.request))
                    return; // the start of one
                c.request.clear();
                request(c);
                continue;
            }
            const qsizetype end = c.request.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QByteArray text = c.request.left(end + 2);
            c.request.remove(0, end + 4);
            ++m_seen.requests;
            if (!m_seen.answerBegun)
                ++m_seen.requestsBeforeAnswer;
            QByteArrayList keys;
            for (const QByteArray& line : text.split('\n'))
                if (line.startsWith("Idempotency-Key: "))
                    keys << line.mid(17).chopped(line.endsWith('\r') ? 1 : 0);
            if (keys.size() == 1)
                m_seen.keys << keys.first();
            else
                ++m_seen.requestsWithoutOneKey;
            request(c);
        }
    }

    void request(Connection& c) {
        noteGoingOn();
        ++c.waiting;
        if (!c.writing && c.next == c.answers.size() && m_hangUpOnRequest)
            hangUp(c);
    }

    void write(Connection& c) {
        while (c.fd >= 0) {
            if (!c.writing) {
                if (c.waiting == 0 || c.next == c.answers.size())
                    return;
                --c.waiting;
                c.writing = true;
                c.written = 0;
                c.nextPause = 0;
                ++c.next;
            }
            const Answer& answer = c.answers[c.next - 1];
            // Up to the next pause, once all before it was read.
            while (c.nextPause < answer.pauses.size() && answer.pauses[c.nextPause] <= c.written) {
                if (unreadByTransfer(c) > 0)
                    return;
                ++c.nextPause;
            }
            const qsizetype until = c.nextPause < answer.pauses.size() ? answer.pauses[c.nextPause]
                                                                       : answer.bytes.size();
            if (c.written < until) {
                const ssize_t n = ::send(c.fd, answer.bytes.constData() + c.written,
                                         size_t(until - c.written), MSG_NOSIGNAL);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    return;
                if (n <= 0) {
                    hangUp(c); // the transfer closed its end
                    return;
                }
                c.written += n;
                m_seen.answerBegun = true;
                m_seen.wentOnAfterAnswer = false;
                continue;
            }
            if (c.nextPause < answer.pauses.size())
                continue;
            c.writing = false;
            if (c.next == c.answers.size() && (!m_hangUpOnRequest || c.waiting > 0)) {
                hangUp(c);
                return;
            }
        }
    }

    void hangUp(Connection& c) {
        // What the transfer wrote is read first: a socket closed with data unread resets the
        // connection, and the transfer may lose the answer it has not read yet.
        char buffer[16384];
        while (::recv(c.fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(c.fd);
        c.fd = -1;
        ++m_seen.hangUps;
    }

    const bool m_hangUpOnRequest;
    const int m_listener;
    sockaddr_in m_address{};
    std::vector<std::vector<Answer>> m_scripts;
    size_t m_asked = 0;              // connections the transfer asked for
    size_t m_accepted = 0;           // and made
    std::vector<int> m_transferEnds; // sockets given to the transfer, not yet accepted here
    std::vector<Connection> m_connections;
    Seen m_seen;
};

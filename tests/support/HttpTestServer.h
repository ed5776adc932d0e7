#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <deque>
#include <unordered_map>
#include <utility>

class QTcpServer;
class QTcpSocket;

// A real HTTP/1.1 server on 127.0.0.1 (an ephemeral port), inside the test process and driven by
// its event loop. Each request gets the next queued Response, or the default one once the queue
// is empty; every request is recorded, so tests can check the path a URL produced and the order
// and overlap of requests.
//
// Typical use, a slow first answer followed by quick ones:
//     HttpTestServer server;
//     server.queueResponse({.body = R"({"player":"Blue","clientsNotified":1})", .delay = 300ms});
//     server.setDefaultResponse({.body = R"({"player":"Red","clientsNotified":1})"});
//     ... make requests to server.origin() + "/api/v1/usbserial/1" ...
//     QTRY_COMPARE(server.requests().size(), 2);
//     QVERIFY(!server.requestsOverlap());
class HttpTestServer : public QObject {
    Q_OBJECT
public:
    enum class Transport {
        plain,
        // TLS with a self-signed certificate for 127.0.0.1 that no client trusts.
        untrustedTls,
        // TLS with a certificate for 127.0.0.1 from the test authority (testAuthority()).
        trustedTls,
    };

    struct Response {
        enum class Mode {
            answer,      // status line, headers, then the body with its Content-Length
            neverAnswer, // read the request, then stay silent with the connection open
            // Status and headers, then a chunked body that never ends: `body` first, then
            // spaces for as long as the client reads.
            streamForever,
            // `body` exactly as given in place of the whole answer (no status line, no headers
            // added): a server that breaks off mid-reply, or one that does not speak HTTP at
            // all. `status` and `headers` are not used. Then the connection is closed, or, with
            // `raw`, stays open and silent.
            rawThenClose,
            raw,
        };
        int status = 200;
        QByteArray body{};
        // Sent after the status line. Content-Length is added unless given here (or the status
        // forbids a body, as 204 and 304 do).
        QList<std::pair<QByteArray, QByteArray>> headers{};
        // Waited after the request has arrived, before anything is sent.
        std::chrono::milliseconds delay{0};
        Mode mode = Mode::answer;
    };

    struct Request {
        QByteArray method;
        QByteArray target; // as on the request line, e.g. "/base/api/v1/usbserial/1"
        QList<std::pair<QByteArray, QByteArray>> headers;
        // Times in nanoseconds on the server's monotonic clock (started with the server).
        qint64 receivedAtNs = 0;
        qint64 answeredAtNs = -1;    // last byte of the answer handed to the socket; -1: not (yet)
        bool closedByClient = false; // the client dropped the connection before the answer ended
        // Requests received earlier that were still neither answered nor dropped when this one
        // arrived. Anything but 0 means requests overlapped.
        int outstandingAtArrival = 0;
        qint64 bodyBytesSent = 0;
        int connection = -1; // the connection it came on, numbered in the order they were made

        // The value of the header `name` (any case), empty if it was not sent.
        QByteArray header(const QByteArray& name) const {
            for (const auto& [key, value] : headers)
                if (key.compare(name, Qt::CaseInsensitive) == 0)
                    return value;
            return {};
        }
    };

    explicit HttpTestServer(Transport transport = Transport::plain, QObject* parent = nullptr);
    ~HttpTestServer() override;

    bool isListening() const;
    quint16 port() const;
    // "http://127.0.0.1:<port>" (or "https://..." for TLS), without a trailing "/".
    QString origin() const;

    // The answer for every request once the queue is empty. Initially status 200, empty body.
    void setDefaultResponse(const Response& response);
    // The answer for the next request not yet matched with one; queued answers go out in order.
    void queueResponse(const Response& response);
    // The answer for every request to `target` (as on the request line), ahead of the queue and
    // the default; such a request takes nothing from the queue.
    void setResponseFor(const QByteArray& target, const Response& response);

    // Every request received so far, in arrival order.
    const QList<Request>& requests() const { return m_requests; }
    // True when some request arrived while an earlier one was still outstanding.
    bool requestsOverlap() const;

    // Closes every connection that is not in the middle of a request, as a server does whose
    // keep-alive time has run out.
    void closeIdleConnections();

    // A port on 127.0.0.1 that nothing listens on (bound once, then released).
    static quint16 refusedPort();
    // A PEM file with the certificate authority of trustedTls, for the client to trust; it
    // lasts as long as the process.
    static QByteArray testAuthority();

signals:
    void requestReceived(int index);
    void requestAnswered(int index);
    void requestDropped(int index); // the client closed the connection before the answer ended

private:
    struct Connection {
        QByteArray buffer; // received, not yet parsed
        int current = -1;  // the request being answered; -1 when idle
        bool streaming = false;
        int number = 0;
    };

    void accept();
    void readRequests(QTcpSocket* socket);
    void answer(QTcpSocket* socket, int index, const Response& response);
    void stream(QTcpSocket* socket);
    void finishAnswer(QTcpSocket* socket, int index);
    void dropConnection(QTcpSocket* socket);

    QTcpServer* m_server = nullptr;
    Transport m_transport;
    QElapsedTimer m_clock;
    Response m_defaultResponse;
    std::deque<Response> m_queue;
    QHash<QByteArray, Response> m_byTarget;
    int m_accepted = 0;
    QList<Request> m_requests;
    std::unordered_map<QTcpSocket*, Connection> m_connections;
};

#include "support/HttpTestServer.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace {

// Self-signed for IP 127.0.0.1, valid 2000-2100; made with openssl for this fixture only.
constexpr char untrustedCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBWzCCAQKgAwIBAgIBATAKBggqhkjOPQQDAjAUMRIwEAYDVQQDDAkxMjcuMC4w
LjEwIBcNMDAwMTAxMDAwMDAwWhgPMjEwMDAxMDEwMDAwMDBaMBQxEjAQBgNVBAMM
CTEyNy4wLjAuMTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABHApfbk78bCbaDkK
kPDrQRb8EG2YF3XDk7qdI3VHjwdD05/qO8PirY/l/UBHgJA7hrwoqSZCWhwy6qJw
LtgC+yujQzBBMA8GA1UdEQQIMAaHBH8AAAEwDwYDVR0TAQH/BAUwAwEB/zAdBgNV
HQ4EFgQUwXp5SUK+1+wgy7yGsyPX7OdkIWEwCgYIKoZIzj0EAwIDRwAwRAIgE9x/
yducVl3W5URq09jBQNs9udT2u+Idh2oZm9pVwQsCIDVG96AGSBErx0FaLAhzeKWh
3TTDA8r7ZK1TFck1nw/u
-----END CERTIFICATE-----
)";

constexpr char untrustedKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg6wWn/y2vM+b+27QE
hKarKjjuzh8rdOxX/KezRQBicHShRANCAARwKX25O/Gwm2g5CpDw60EW/BBtmBd1
w5O6nSN1R48HQ9Of6jvD4q2P5f1AR4CQO4a8KKkmQlocMuqicC7YAvsr
-----END PRIVATE KEY-----
)";

// A certificate authority for tests and a certificate for IP 127.0.0.1 that it signed, valid for
// a hundred years; made with openssl for this fixture only.
constexpr char testAuthorityCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBnzCCAUWgAwIBAgIUWHYN17XFeI2NR9qdl/DmjdsOzpowCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRVGFwd2FyZGVuIFRlc3QgQ0EwIBcNMjYxMjI1MjI1MzIyWhgP
MjEyNjEyMDEyMjUzMjJaMBwxGjAYBgNVBAMMEVRhcHdhcmRlbiBUZXN0IENBMFkw
EwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEDaxBoiVOoRYAtmQlpSJaZOb5Pd2zQ5ET
YUwUXU3w2fI6KaxsY0nU9onCn3GfunsbpTBNf9I14JgnfG70CH3WG6NjMGEwHQYD
VR0OBBYEFK/C2ZieNVKBxEpTKXQKKX+mYMseMB8GA1UdIwQYMBaAFK/C2ZieNVKB
xEpTKXQKKX+mYMseMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMAoG
CCqGSM49BAMCA0gAMEUCICZuPH93MJqalIjbstdtP7WjktfFz9oTd7Gh/eVxpZ8V
AiEAyh9y1AxJzp5+M1JJIYRRNAwQv2qd/zT63rj0h+TLnec=
-----END CERTIFICATE-----
)";

constexpr char trustedCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBpzCCAU2gAwIBAgIUXChwOLrSMY0aBuUxMB5+Wd3wJfEwCgYIKoZIzj0EAwIw
HDEaMBgGA1UEAwwRVGFwd2FyZGVuIFRlc3QgQ0EwIBcNMjYxMjI1MjI1MzIyWhgP
MjEyNjEyMDEyMjUzMjJaMBQxEjAQBgNVBAMMCTEyNy4wLjAuMTBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABFA8pYwsqTD1KOQc3zO4yy9tz3Z5Y1nw10bvWMcThwMb
6WNynAGOCjJHnX9rMtVq8M+jJytyI/sNtgxmndVodkyjczBxMA8GA1UdEQQIMAaH
BH8AAAEwCQYDVR0TBAIwADATBgNVHSUEDDAKBggrBgEFBQcDATAdBgNVHQ4EFgQU
3NqaBEaMw8SzQaizn6sXyenVKg4wHwYDVR0jBBgwFoAUr8LZmJ41UoHESlMpdAop
f6Zgyx4wCgYIKoZIzj0EAwIDSAAwRQIhAN7z7kbBMEPU5l1BjvNVrYB91FzHEhnH
wg/Q7L/FtlQaAiBwBbeQelZwqfFKw6bapO5+gcmROE2dYWGlS+HlLUiddw==
-----END CERTIFICATE-----
)";

constexpr char trustedKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgabkTQVh2DK9lnQLc
0Va2qvaH9AIqFiWbD7rvM/303bGhRANCAARQPKWMLKkw9SjkHN8zuMsvbc92eWNZ
8NdG71jHE4cDG+ljcpwBjgoyR51/azLVavDPoycrciP7DbYMZp3VaHZM
-----END PRIVATE KEY-----
)";

constexpr qint64 streamChunkSize = 64 * 1024;
// Refill the socket only below this, so a client that stops reading costs nothing more.
constexpr qint64 streamHighWater = 256 * 1024;

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

bool hasHeader(const QList<std::pair<QByteArray, QByteArray>>& headers, const QByteArray& name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
        return header.first.compare(name, Qt::CaseInsensitive) == 0;
    });
}

QByteArray chunk(const QByteArray& data) {
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

} // namespace

HttpTestServer::HttpTestServer(Transport transport, QObject* parent)
    : QObject(parent), m_transport(transport) {
    m_clock.start();
    if (transport != Transport::plain) {
        const bool trusted = transport == Transport::trustedTls;
        auto* tls = new QSslServer(this);
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(
            QSslCertificate(QByteArray(trusted ? trustedCertificate : untrustedCertificate)));
        configuration.setPrivateKey(
            QSslKey(QByteArray(trusted ? trustedKey : untrustedKey), QSsl::Ec));
        tls->setSslConfiguration(configuration);
        m_server = tls;
    } else {
        m_server = new QTcpServer(this);
    }
    // Emitted once a connection is ready for use, that is after the TLS handshake.
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &HttpTestServer::accept);
    m_server->listen(QHostAddress::LocalHost, 0);
}

HttpTestServer::~HttpTestServer() {
    for (auto& [socket, connection] : m_connections)
        socket->disconnect(this);
    delete m_server;
}

bool HttpTestServer::isListening() const {
    return m_server->isListening();
}

quint16 HttpTestServer::port() const {
    return m_server->serverPort();
}

QString HttpTestServer::origin() const {
    const QString scheme =
        m_transport == Transport::plain ? QStringLiteral("http") : QStringLiteral("https");
    return scheme + QStringLiteral("://127.0.0.1:") + QString::number(port());
}

void HttpTestServer::setDefaultResponse(const Response& response) {
    m_defaultResponse = response;
}

void HttpTestServer::queueResponse(const Response& response) {
    m_queue.push_back(response);
}

void HttpTestServer::setResponseFor(const QByteArray& target, const Response& response) {
    m_byTarget.insert(target, response);
}

bool HttpTestServer::requestsOverlap() const {
    return std::any_of(m_requests.begin(), m_requests.end(),
                       [](const Request& request) { return request.outstandingAtArrival > 0; });
}

quint16 HttpTestServer::refusedPort() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QByteArray HttpTestServer::testAuthority() {
    static QTemporaryDir directory;
    static const QByteArray path = [] {
        const QString name = directory.filePath(QStringLiteral("test-authority.pem"));
        QFile file(name);
        if (!file.open(QIODevice::WriteOnly) || file.write(testAuthorityCertificate) < 0)
            qFatal("cannot write %s", qPrintable(name));
        return QFile::encodeName(name);
    }();
    return path;
}

void HttpTestServer::accept() {
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        Connection connection;
        connection.number = m_accepted++;
        m_connections.emplace(socket, std::move(connection));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequests(socket); });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, socket] { stream(socket); });
        connect(socket, &QTcpSocket::disconnected, this,
                [this, socket] { dropConnection(socket); });
        // A reset while answers are still queued shows up as an error before any disconnect.
        connect(socket, &QTcpSocket::errorOccurred, this,
                [this, socket] { dropConnection(socket); });
        readRequests(socket);
    }
}

void HttpTestServer::readRequests(QTcpSocket* socket) {
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    Connection& connection = it->second;
    connection.buffer += socket->readAll();
    // One request at a time per connection; a pipelined one waits for the answer.
    if (connection.current >= 0)
        return;
    const qsizetype headEnd = connection.buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;

    Request request;
    const QList<QByteArray> lines = connection.buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    qsizetype contentLength = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = lines[i].left(colon).trimmed();
        const QByteArray value = lines[i].mid(colon + 1).trimmed();
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0)
            contentLength = value.toLongLong();
        request.headers.append({name, value});
    }
    const qsizetype requestEnd = headEnd + 4 + contentLength;
    if (connection.buffer.size() < requestEnd)
        return; // the request body is still on its way
    connection.buffer.remove(0, requestEnd);

    request.receivedAtNs = m_clock.nsecsElapsed();
    request.connection = connection.number;
    request.outstandingAtArrival = static_cast<int>(
        std::count_if(m_requests.begin(), m_requests.end(), [](const Request& earlier) {
            return earlier.answeredAtNs < 0 && !earlier.closedByClient;
        }));
    m_requests.append(request);
    const int index = static_cast<int>(m_requests.size() - 1);
    connection.current = index;

    Response response = m_defaultResponse;
    if (const auto byTarget = m_byTarget.constFind(request.target); byTarget != m_byTarget.cend()) {
        response = *byTarget;
    } else if (!m_queue.empty()) {
        response = m_queue.front();
        m_queue.pop_front();
    }
    emit requestReceived(index);
    if (response.delay.count() > 0) {
        // Bound to the socket: a connection that goes away takes its pending answer along.
        QTimer::singleShot(response.delay, socket,
                           [this, socket, index, response] { answer(socket, index, response); });
        return;
    }
    // Anything pipelined behind this request is read again once it is answered.
    answer(socket, index, response);
}

void HttpTestServer::answer(QTcpSocket* socket, int index, const Response& response) {
    const auto it = m_connections.find(socket);
    if (it == m_connections.end() || response.mode == Response::Mode::neverAnswer)
        return;

    if (response.mode == Response::Mode::rawThenClose || response.mode == Response::Mode::raw) {
        socket->write(response.body);
        m_requests[index].bodyBytesSent = response.body.size();
        if (response.mode == Response::Mode::raw)
            return; // never answered: what follows on this connection is not read either
        m_requests[index].answeredAtNs = m_clock.nsecsElapsed();
        it->second.current = -1;
        emit requestAnswered(index);
        // Sends what is still buffered, then closes; anything pipelined behind is dropped.
        socket->disconnectFromHost();
        return;
    }

    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                      reasonPhrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
        head += name + ": " + value + "\r\n";
    const bool bodyForbidden = response.status == 204 || response.status == 304;

    if (response.mode == Response::Mode::streamForever) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        socket->write(head);
        if (!response.body.isEmpty())
            socket->write(chunk(response.body));
        m_requests[index].bodyBytesSent = response.body.size();
        it->second.streaming = true;
        stream(socket);
        return;
    }

    if (!bodyForbidden && !hasHeader(response.headers, "Content-Length"))
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "\r\n";
    socket->write(head);
    if (!bodyForbidden) {
        socket->write(response.body);
        m_requests[index].bodyBytesSent = response.body.size();
    }
    finishAnswer(socket, index);
}

void HttpTestServer::stream(QTcpSocket* socket) {
    const auto it = m_connections.find(socket);
    if (it == m_connections.end() || !it->second.streaming)
        return;
    const QByteArray filler(streamChunkSize, ' ');
    while (socket->state() == QAbstractSocket::ConnectedState &&
           socket->bytesToWrite() < streamHighWater) {
        socket->write(chunk(filler));
        m_requests[it->second.current].bodyBytesSent += filler.size();
    }
}

void HttpTestServer::finishAnswer(QTcpSocket* socket, int index) {
    m_requests[index].answeredAtNs = m_clock.nsecsElapsed();
    m_connections.at(socket).current = -1;
    emit requestAnswered(index);
    readRequests(socket);
}

void HttpTestServer::closeIdleConnections() {
    std::vector<QTcpSocket*> idle;
    for (const auto& [socket, connection] : m_connections)
        if (connection.current < 0 && connection.buffer.isEmpty())
            idle.push_back(socket);
    for (QTcpSocket* socket : idle)
        socket->disconnectFromHost();
}

void HttpTestServer::dropConnection(QTcpSocket* socket) {
    const auto it = m_connections.find(socket);
    if (it == m_connections.end())
        return;
    const int index = it->second.current;
    m_connections.erase(it);
    socket->deleteLater();
    if (index >= 0 && m_requests[index].answeredAtNs < 0) {
        m_requests[index].closedByClient = true;
        emit requestDropped(index);
    }
}

// The server notification against a real HTTP server on 127.0.0.1: the request it sends, the
// lines it makes of every kind of answer, failure, time-out and cancellation, the order and
// pace of successive presses, and the proxies of the environment.

#include "base/CancellationToken.h"
#include "reactions/FailureText.h"
#include "reactions/ProxyRules.h"
#include "reactions/ServerNotifier.h"
#include "support/HttpTestServer.h"
#include "support/KeepAliveServer.h"
#include "support/LogLinePrinter.h"
#include "support/PtyDevice.h"
#include "support/Settle.h"
#include "support/ThreadProbes.h"
#include "support/TunnelProxy.h"

#include <QTest>

#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

using namespace std::chrono_literals;
using Response = HttpTestServer::Response;
using Kind = NotificationOutcome::Kind;

namespace {

// Every outcome the notifier delivers, from whichever thread.
class Recorder {
public:
    ServerNotifier::Deliver deliver() {
        return [this](NotificationOutcome outcome) {
            std::lock_guard guard(m_lock);
            m_outcomes.append(std::move(outcome));
        };
    }
    qsizetype count() {
        std::lock_guard guard(m_lock);
        return m_outcomes.size();
    }
    QList<NotificationOutcome> outcomes() {
        std::lock_guard guard(m_lock);
        return m_outcomes;
    }

private:
    std::mutex m_lock;
    QList<NotificationOutcome> m_outcomes;
};

Press press(quint64 id, const QString& character = QStringLiteral("1")) {
    return {id,
            character,
            QStringLiteral("/dev/ttyUSB0"),
            QDateTime::currentDateTimeUtc(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count(),
            1,
            "run-" + QByteArray::number(id)};
}

QByteArray url(const HttpTestServer& server, const QByteArray& path = "/api/v1/usbserial/1") {
    return server.origin().toLatin1() + path;
}

LogLine notified(const QString& message) {
    return {message, LogEntryType::apiResponse};
}
LogLine failed(const QString& message) {
    return {message, LogEntryType::error};
}

Response ok(const QByteArray& body) {
    return {.status = 200, .body = body};
}
Response neverAnswer() {
    return {.mode = Response::Mode::neverAnswer};
}

constexpr char blue3[] = R"({"player":"Blue","clientsNotified":3})";
const LogLine blue3Line = notified("-> Server notified: player Blue (3 SSE clients)");
const LogLine cancelledUnsent =
    failed("-> Fetch failed: Operation canceled before the press was sent");
const LogLine cancelledSent =
    failed("-> Fetch failed: Operation canceled after the press was sent: the server may have it");
const LogLine timedOut = failed("-> Fetch failed: The request timed out.");
const LogLine sentAgain = {
    QStringLiteral("-> Sent again on a new connection: the server had closed "
                   "the kept one without answering"),
    LogEntryType::info};

// Valid JSON of exactly `size` bytes: the usual object padded with trailing spaces.
QByteArray paddedBody(qsizetype size) {
    QByteArray body(blue3);
    return body + QByteArray(size - body.size(), ' ');
}

enum class Action { none, cancelOnceReceived };

// Whether libcurl itself, given a proxy and the no_proxy list `list`, sends a request to `url`
// through the proxy; none when it goes nowhere. Nothing is connected (the socket it asks for is
// refused) and nothing is looked up: the proxy is an address, and so is the way straight.
std::optional<bool> libcurlProxies(const QByteArray& url, const QByteArray& list) {
    static char straight[] = "::127.0.0.3:9"; // any host and port, reached at that address
    curl_slist connectTo{straight, nullptr};
    std::optional<quint32> address;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROXY, "http://127.0.0.2:9");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, list.constData());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, &connectTo);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &address);
    curl_easy_setopt(
        easy, CURLOPT_OPENSOCKETFUNCTION,
        +[](void* data, curlsocktype, curl_sockaddr* to) -> curl_socket_t {
            if (to->family == AF_INET)
                *static_cast<std::optional<quint32>*>(data) =
                    ntohl(reinterpret_cast<const sockaddr_in*>(&to->addr)->sin_addr.s_addr);
            return CURL_SOCKET_BAD;
        });
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    if (!address)
        return std::nullopt;
    return *address == 0x7f000002;
}

// Runs with none of the proxy variables set, and puts them back after.
class NoProxyVariables {
public:
    NoProxyVariables() {
        for (const char* name : names) {
            if (qEnvironmentVariableIsSet(name))
                m_saved.insert(name, qgetenv(name));
            qunsetenv(name);
        }
    }
    ~NoProxyVariables() {
        for (const char* name : names)
            qunsetenv(name);
        for (auto it = m_saved.cbegin(); it != m_saved.cend(); ++it)
            qputenv(it.key().constData(), it.value());
    }
    NoProxyVariables(const NoProxyVariables&) = delete;
    NoProxyVariables& operator=(const NoProxyVariables&) = delete;

private:
    static constexpr const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                            "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
    QHash<QByteArray, QByteArray> m_saved;
};

} // namespace

Q_DECLARE_METATYPE(HttpTestServer::Response)
Q_DECLARE_METATYPE(HttpTestServer::Transport)
Q_DECLARE_METATYPE(Action)
Q_DECLARE_METATYPE(Kind)

class TestNotification : public QObject {
    Q_OBJECT
private slots:
    void notification_data();
    void notification();
    void failureSentences_data();
    void failureSentences();
    void failureSentencesInContext_data();
    void failureSentencesInContext();
    void noProxyList_data();
    void noProxyList();
    void thisMachineIsNeverProxied_data();
    void thisMachineIsNeverProxied();
    void proxyUsedAsLibcurlDecides_data();
    void proxyUsedAsLibcurlDecides();
    void aRequestThroughATunnelIsSent();
    void endlessBodyIsLetGo();
    void pressesGoOneAtATimeInOrderOnOneConnection();
    void cancelAllEndsEveryPressAtOnce();
    void aFullQueueKeepsPressOrder();
    void theDeadlineCountsFromThePress();
    void aKeptConnectionClosedWhileIdle();
    void aResendCarriesTheSameKey();
    void aResendKeepsThePressDeadline();
    void resendsNeverRunOut_data();
    void resendsNeverRunOut();
    void aKeptConnectionClosingAsAPressGoesOut();
    void shutdownEndsWhatIsInFlight();
    void proxiesFromTheEnvironment_data();
    void proxiesFromTheEnvironment();
    void proxyFailures_data();
    void proxyFailures();
};

// `path` may hold {origin} (the test server) and {refused} (an origin nothing listens on).
void TestNotification::notification_data() {
    QTest::addColumn<HttpTestServer::Transport>("transport");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QList<Response>>("responses");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QByteArrayList>("targets"); // what the server saw, in order
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QList<LogLine>>("lines");

    const auto plain = HttpTestServer::Transport::plain;
    const int patient = 15000; // never reached by a request that is answered
    const int impatient = 300;
    const QString press1 = QStringLiteral("{origin}/api/v1/usbserial/1");
    const QByteArrayList one{"/api/v1/usbserial/1"};
    const QByteArrayList none;
    auto row = [&](const char* name, const QList<Response>& responses, Kind kind, int status,
                   const QList<LogLine>& lines) {
        QTest::newRow(name) << plain << press1 << responses << patient << Action::none << one
                            << kind << status << lines;
    };

    // The answers that count.
    row("3 clients", {ok(blue3)}, Kind::notified, 200, {blue3Line});
    QTest::newRow("1 client, button 2")
        << plain << QStringLiteral("{origin}/api/v1/usbserial/2")
        << QList<Response>{ok(R"({"player":"Red","clientsNotified":1})")} << patient << Action::none
        << QByteArrayList{"/api/v1/usbserial/2"} << Kind::notified << 200
        << QList<LogLine>{notified("-> Server notified: player Red (1 SSE clients)")};
    row("0 clients", {ok(R"({"player":"Blue","clientsNotified":0})")}, Kind::notified, 200,
        {notified("-> Server notified: player Blue (0 SSE clients)")});
    row("extra keys ignored",
        {ok(R"({"round":7,"player":"Blue","clientsNotified":3,"more":{"a":[1,null]}})")},
        Kind::notified, 200, {blue3Line});
    row("player verbatim", {ok(R"({"player":" Red \u00e9 \"Team\" ","clientsNotified":2})")},
        Kind::notified, 200,
        {notified(
            QStringLiteral("-> Server notified: player  Red \u00e9 \"Team\"  (2 SSE clients)"))});
    row("integral value written as 3.0", {ok(R"({"player":"Blue","clientsNotified":3.0})")},
        Kind::notified, 200, {blue3Line});
    row("largest 64-bit count", {ok(R"({"player":"Blue","clientsNotified":9223372036854775807})")},
        Kind::notified, 200,
        {notified("-> Server notified: player Blue (9223372036854775807 SSE clients)")});
    QTest::newRow("redirect followed")
        << plain << press1
        << QList<Response>{{.status = 302, .headers = {{"Location", "/elsewhere"}}}, ok(blue3)}
        << patient << Action::none << QByteArrayList{"/api/v1/usbserial/1", "/elsewhere"}
        << Kind::notified << 200 << QList<LogLine>{blue3Line};
    // libcurl would follow any 3xx with a Location; only those five are redirects.
    row("a 300 with a Location is the answer",
        {{.status = 300, .headers = {{"Location", "/elsewhere"}}}, ok(blue3)}, Kind::serverError,
        300, {failed("-> Server error: HTTP 300")});
    row("a 305 with a Location is the answer",
        {{.status = 305, .headers = {{"Location", "/elsewhere"}}}, ok(blue3)}, Kind::serverError,
        305, {failed("-> Server error: HTTP 305")});
    row("body of exactly 1 MiB", {ok(paddedBody(ServerNotifier::maxBodySize))}, Kind::notified, 200,
        {blue3Line});

    // Status 200 with a body that is not as required: shown, cut and escaped.
    row("empty body", {ok("")}, Kind::notified, 200, {notified("-> Server answered: (empty)")});
    row("not JSON", {ok(R"({"player":"Blue","clientsNotified":3)")}, Kind::notified, 200,
        {notified(R"(-> Server answered: {"player":"Blue","clientsNotified":3)")});
    row("status ok", {ok(R"({"status":"ok"})")}, Kind::notified, 200,
        {notified(R"(-> Server answered: {"status":"ok"})")});
    row("clientsNotified a string", {ok(R"({"player":"Blue","clientsNotified":"3"})")},
        Kind::notified, 200,
        {notified(R"(-> Server answered: {"player":"Blue","clientsNotified":"3"})")});
    row("clientsNotified a fraction", {ok(R"({"player":"Blue","clientsNotified":2.5})")},
        Kind::notified, 200,
        {notified(R"(-> Server answered: {"player":"Blue","clientsNotified":2.5})")});
    row("player missing, top-level array", {ok("[1,2]")}, Kind::notified, 200,
        {notified("-> Server answered: [1,2]")});
    row("control characters escaped", {ok("<html>\r\n\t<b>hi\x07</b>\n")}, Kind::notified, 200,
        {notified(R"(-> Server answered: <html>\x0d\x0a\x09<b>hi\x07</b>\x0a)")});
    row("long page cut at 200 characters", {ok(QByteArray(150, 'a') + QByteArray(100, 'b'))},
        Kind::notified, 200,
        {notified(QStringLiteral("-> Server answered: ") + QString(150, u'a') + QString(50, u'b') +
                  QChar(0x2026))});
    row("body past 1 MiB", {ok(paddedBody(ServerNotifier::maxBodySize + 1))}, Kind::notified, 200,
        {notified(QStringLiteral("-> Server answered: ") + QString::fromLatin1(blue3) +
                  QString(200 - qsizetype(sizeof blue3 - 1), u' ') + QChar(0x2026))});

    // Any status but 200: its own line, and the server's reason when it gives a short one.
    row("404 with a plain reason", {{.status = 404, .body = "Not here"}}, Kind::serverError, 404,
        {failed("-> Server error: HTTP 404"), failed("-> Not here")});
    row("409 with a JSON error", {{.status = 409, .body = R"({"error":"game not started"})"}},
        Kind::serverError, 409,
        {failed("-> Server error: HTTP 409"), failed("-> game not started")});
    row("403 with a JSON message", {{.status = 403, .body = R"({"message":"room closed"})"}},
        Kind::serverError, 403, {failed("-> Server error: HTTP 403"), failed("-> room closed")});
    row("500 with an HTML page",
        {{.status = 500, .body = "<html><body><h1>Oops</h1></body></html>"}}, Kind::serverError,
        500, {failed("-> Server error: HTTP 500")});
    row("204", {{.status = 204}}, Kind::serverError, 204, {failed("-> Server error: HTTP 204")});
    row("201 with a good body", {{.status = 201, .body = blue3}}, Kind::serverError, 201,
        {failed("-> Server error: HTTP 201")});
    row("404 with an endless body", {{.status = 404, .mode = Response::Mode::streamForever}},
        Kind::serverError, 404, {failed("-> Server error: HTTP 404")});
    row("404 whose body stalls",
        {{.status = 404, .body = "Not", .headers = {{"Content-Length", "50"}}}}, Kind::serverError,
        404, {failed("-> Server error: HTTP 404")});

    // The address is used as it is.
    QTest::newRow("double slash kept")
        << plain << QStringLiteral("{origin}//api/v1/usbserial/1") << QList<Response>{ok(blue3)}
        << patient << Action::none << QByteArrayList{"//api/v1/usbserial/1"} << Kind::notified
        << 200 << QList<LogLine>{blue3Line};
    QTest::newRow("dot segments kept")
        << plain << QStringLiteral("{origin}/a/../api/v1/usbserial/1") << QList<Response>{ok(blue3)}
        << patient << Action::none << QByteArrayList{"/a/../api/v1/usbserial/1"} << Kind::notified
        << 200 << QList<LogLine>{blue3Line};
    QTest::newRow("not http") << plain << QStringLiteral("ftp://127.0.0.1:1/api/v1/usbserial/1")
                              << QList<Response>{} << patient << Action::none << none
                              << Kind::failed << 0
                              << QList<LogLine>{failed("-> Fetch failed: The address is not an "
                                                       "http:// or https:// address")};
    // The prefix was fine: the server sent the press elsewhere, and the line says where.
    QTest::newRow("redirect to a file")
        << plain << press1
        << QList<Response>{{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}}}
        << patient << Action::none << one << Kind::failed << 302
        << QList<LogLine>{failed("-> Fetch failed: The server redirected to file:///etc/passwd, "
                                 "which is not an http:// or https:// address")};
    QTest::newRow("redirect to where no server listens")
        << plain << press1
        << QList<Response>{{.status = 307, .headers = {{"Location", "{refused}/elsewhere"}}}}
        << patient << Action::none << one << Kind::failed << 307
        << QList<LogLine>{failed("-> Fetch failed: The server redirected to {refused}/elsewhere, "
                                 "where no server is listening (connection refused)")};

    // The exchange fails.
    QTest::newRow("connection refused")
        << plain << QStringLiteral("{refused}/api/v1/usbserial/1") << QList<Response>{} << patient
        << Action::none << none << Kind::failed << 0
        << QList<LogLine>{failed(
               "-> Fetch failed: Connection refused: no server is listening at that address")};
    QTest::newRow("never answers")
        << plain << press1 << QList<Response>{neverAnswer()} << impatient << Action::none << one
        << Kind::failed << 0 << QList<LogLine>{timedOut};
    QTest::newRow("body stalls after status 200")
        << plain << press1
        << QList<Response>{{.body = blue3, .headers = {{"Content-Length", "1000"}}}} << impatient
        << Action::none << one << Kind::failed << 200 << QList<LogLine>{timedOut};
    const auto raw = [](const QByteArray& bytes, Response::Mode mode) {
        return QList<Response>{{.body = bytes, .mode = mode}};
    };
    const QList<LogLine> hungUp{
        failed("-> Fetch failed: Connection closed: the server hung up without answering")};
    const QList<LogLine> cutShort{
        failed("-> Fetch failed: Connection closed before the answer was complete")};
    const QList<LogLine> notHttp{failed("-> Fetch failed: The server's answer is not HTTP")};
    QTest::newRow("hangs up before answering")
        << plain << press1 << raw("", Response::Mode::rawThenClose) << patient << Action::none
        << one << Kind::failed << 0 << hungUp;
    QTest::newRow("hangs up mid-headers")
        << plain << press1 << raw("HTTP/1.1 200 OK\r\nContent-Le", Response::Mode::rawThenClose)
        << patient << Action::none << one << Kind::failed << 200 << cutShort;
    QTest::newRow("hangs up mid-body")
        << plain << press1
        << raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"player\":\"Bl",
               Response::Mode::rawThenClose)
        << patient << Action::none << one << Kind::failed << 200 << cutShort;
    QTest::newRow("not HTTP, then hangs up")
        << plain << press1
        << raw("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", Response::Mode::rawThenClose) << patient
        << Action::none << one << Kind::failed << 0 << notHttp;
    // Heads libcurl will not read: the answer, not the address or the program, is at fault.
    QTest::newRow("a header folded onto none")
        << plain << press1
        << raw("HTTP/1.1 200 OK\r\n Folded: x\r\nContent-Length: 2\r\n\r\n{}", Response::Mode::raw)
        << patient << Action::none << one << Kind::failed << 200 << notHttp;
    QTest::newRow("a trailer line with no colon")
        << plain << press1
        << raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX\r\n\r\n",
               Response::Mode::raw)
        << patient << Action::none << one << Kind::failed << 200 << notHttp;
    QTest::newRow("a status libcurl will not take")
        << plain << press1
        << raw("HTTP/1.1 099 Odd\r\nContent-Length: 2\r\n\r\n{}", Response::Mode::raw) << patient
        << Action::none << one << Kind::failed << 0 << notHttp;
    QTest::newRow("binary garbage, stays open")
        << plain << press1
        << raw(QByteArray("\x00\xff\x13\x37 garbage\r\n\r\n", 17), Response::Mode::raw) << patient
        << Action::none << one << Kind::failed << 0 << notHttp;
    // Past libcurl's limits on an answer's headers: one line over 100 KiB, all of them over
    // 300 KiB. Nothing was cut short, and memory was not short.
    const QList<LogLine> headerTooLarge{
        failed("-> Fetch failed: The server's answer has a header too large to read")};
    QTest::newRow("a 10 MB header")
        << plain << press1
        << raw("HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(10 << 20, 'a') +
                   "\r\nContent-Length: 2\r\n\r\n{}",
               Response::Mode::raw)
        << patient << Action::none << one << Kind::failed << 200 << headerTooLarge;
    QTest::newRow("a million headers")
        << plain << press1
        << raw("HTTP/1.1 200 OK\r\n" + QByteArray("X-A: b\r\n").repeated(1000000) +
                   "Content-Length: 2\r\n\r\n{}",
               Response::Mode::raw)
        << patient << Action::none << one << Kind::failed << 200 << headerTooLarge;
    // The head of an answer read as libcurl reads it, which decides what it follows: a line that
    // starts with CR ends it, a line that starts with a blank belongs to the header before it,
    // and only the first line is the status line.
    QTest::newRow("a head ended by a line that starts with CR")
        << plain << press1
        << raw("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\rX-Stray: 1\r\nabc",
               Response::Mode::raw)
        << patient << Action::none << one << Kind::serverError << 404
        << QList<LogLine>{failed("-> Server error: HTTP 404"), failed("-> abc")};
    QTest::newRow("a Location folded into the header before it")
        << plain << press1
        << raw("HTTP/1.1 301 Moved Permanently\r\nX-A: b\r\n Location: /elsewhere\r\n"
               "Content-Length: 0\r\n\r\n",
               Response::Mode::raw)
        << patient << Action::none << one << Kind::serverError << 301
        << QList<LogLine>{failed("-> Server error: HTTP 301")};
    QTest::newRow("a header named like a status line")
        << plain << press1
        << raw("HTTP/1.1 302 Found\r\nLocation: {refused}/elsewhere\r\nHTTP/1.1: 200\r\n"
               "Content-Length: 0\r\n\r\n",
               Response::Mode::raw)
        << patient << Action::none << one << Kind::failed << 302
        << QList<LogLine>{failed("-> Fetch failed: The server redirected to {refused}/elsewhere, "
                                 "where no server is listening (connection refused)")};
    // libcurl 7.88 takes any status but 1xx for the answer, one under 100 too (on a status line
    // of HTTP/2's form).
    QTest::newRow("a status under 100")
        << plain << press1
        << raw("HTTP/2 099 Odd\r\nContent-Length: 2\r\n\r\n{}", Response::Mode::raw) << patient
        << Action::none << one << Kind::serverError << 99
        << QList<LogLine>{failed("-> Server error: HTTP 99")};
    QTest::newRow("cancelled") << plain << press1 << QList<Response>{neverAnswer()} << patient
                               << Action::cancelOnceReceived << one << Kind::cancelled << 0
                               << QList<LogLine>{cancelledSent};
    // Verification stays on: a certificate nobody vouches for ends the request in the handshake.
    QTest::newRow("untrusted certificate")
        << HttpTestServer::Transport::untrustedTls << press1 << QList<Response>{ok(blue3)}
        << patient << Action::none << none << Kind::failed << 0
        << QList<LogLine>{failed("-> Fetch failed: The server's certificate is not trusted (SSL "
                                 "certificate problem: self-signed certificate)")};
}

void TestNotification::notification() {
    QFETCH(HttpTestServer::Transport, transport);
    QFETCH(QString, address);
    QFETCH(QList<Response>, responses);
    QFETCH(int, timeoutMs);
    QFETCH(Action, action);
    QFETCH(QByteArrayList, targets);
    QFETCH(Kind, kind);
    QFETCH(int, status);
    QFETCH(QList<LogLine>, lines);

    HttpTestServer server(transport);
    QVERIFY(server.isListening());
    const QString refused =
        QStringLiteral("http://127.0.0.1:") + QString::number(HttpTestServer::refusedPort());
    for (Response response : responses) {
        for (auto& [name, value] : response.headers)
            value.replace("{refused}", refused.toLatin1());
        response.body.replace("{refused}", refused.toLatin1());
        server.queueResponse(response);
    }
    address.replace(QStringLiteral("{origin}"), server.origin())
        .replace(QStringLiteral("{refused}"), refused);
    for (LogLine& line : lines)
        line.message.replace(QStringLiteral("{refused}"), refused);

    Recorder recorder;
    ServerNotifier notifier(std::chrono::milliseconds(timeoutMs), recorder.deliver());
    notifier.notify(press(7), address.toLatin1());

    if (action == Action::cancelOnceReceived) {
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
        QCOMPARE(recorder.count(), 0);
        notifier.cancelAll();
        QCOMPARE(recorder.count(), 1); // settled before cancelAll() returns
    }

    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 20000);
    settle();
    QCOMPARE(recorder.count(), 1); // once, never again

    const NotificationOutcome outcome = recorder.outcomes().first();
    QCOMPARE(outcome.press.id, quint64(7));
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.httpStatus, status);
    QCOMPARE(outcome.lines, lines);
    QVERIFY(outcome.roundTripUs >= 0);
    if (kind == Kind::notified && lines.first().message.startsWith("-> Server notified"))
        QVERIFY(!outcome.player.isEmpty() && outcome.clients >= 0);

    QByteArrayList seen;
    for (const HttpTestServer::Request& request : server.requests()) {
        QCOMPARE(request.method, QByteArray("GET"));
        seen.append(request.target);
    }
    QCOMPARE(seen, targets);
    // Every request of a press carries its key.
    for (const HttpTestServer::Request& request : server.requests())
        QCOMPARE(request.header("Idempotency-Key"), QByteArray("run-7"));
}

void TestNotification::failureSentences_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("osErrno");
    QTest::addColumn<QString>("sentence");

    QTest::newRow("refused") << int(CURLE_COULDNT_CONNECT) << "Failed to connect" << ECONNREFUSED
                             << "Connection refused: no server is listening at that address";
    QTest::newRow("unreachable") << int(CURLE_COULDNT_CONNECT) << "" << ENETUNREACH
                                 << "The server cannot be reached from this network";
    QTest::newRow("host not found")
        << int(CURLE_COULDNT_RESOLVE_HOST) << "Could not resolve host: quiz.example" << 0
        << "Server not found: check the address in URL Prefix";
    QTest::newRow("proxy not found") << int(CURLE_COULDNT_RESOLVE_PROXY) << "" << 0
                                     << "Proxy not found: check the proxy settings";
    QTest::newRow("timeout") << int(CURLE_OPERATION_TIMEDOUT) << "Operation timed out after 60001"
                             << 0 << "The request timed out.";
    QTest::newRow("hung up") << int(CURLE_GOT_NOTHING) << "Empty reply from server" << 0
                             << "Connection closed: the server hung up without answering";
    QTest::newRow("cut short") << int(CURLE_PARTIAL_FILE) << "" << 0
                               << "Connection closed before the answer was complete";
    QTest::newRow("reset") << int(CURLE_RECV_ERROR) << "Connection reset by peer" << ECONNRESET
                           << "Connection closed before the answer was complete";
    QTest::newRow("not HTTP") << int(CURLE_WEIRD_SERVER_REPLY) << "" << 0
                              << "The server's answer is not HTTP";
    QTest::newRow("HTTP/0.9") << int(CURLE_UNSUPPORTED_PROTOCOL)
                              << "Received HTTP/0.9 when not allowed" << 0
                              << "The server's answer is not HTTP";
    QTest::newRow("untrusted") << int(CURLE_PEER_FAILED_VERIFICATION)
                               << "SSL certificate problem: certificate has expired" << 0
                               << "The server's certificate is not trusted (SSL certificate "
                                  "problem: certificate has expired)";
    QTest::newRow("TLS failed") << int(CURLE_SSL_CONNECT_ERROR) << "" << 0
                                << "A secure connection could not be made";
    QTest::newRow("too many redirects")
        << int(CURLE_TOO_MANY_REDIRECTS) << "" << 0 << "The server redirected too many times";
    // Anything else is libcurl's own sentence, with its detail.
    QTest::newRow("other") << int(CURLE_OUT_OF_MEMORY) << "x" << 0 << "Out of memory (x)";
    // A detail can quote the server (a certificate's name): it stays on one line.
    QTest::newRow("detail with a line break")
        << int(CURLE_PEER_FAILED_VERIFICATION)
        << QStringLiteral("subject name 'a\n12:00:00.000 -> Server notified\u2028b'") << 0
        << "The server's certificate is not trusted (subject name 'a\\x0a12:00:00.000 -> Server "
           "notified\\u2028b')";
}

void TestNotification::failureSentences() {
    QFETCH(int, code);
    QFETCH(QString, detail);
    QFETCH(int, osErrno);
    QFETCH(QString, sentence);
    QCOMPARE(fetchFailureText(code, detail, osErrno), sentence);
}

// What the transfer knew of where the request went makes the sentence point the right way: at
// the proxy, at the address a redirect led to, at headers past libcurl's limits.
void TestNotification::failureSentencesInContext_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("osErrno");
    QTest::addColumn<QString>("proxy");
    QTest::addColumn<QString>("redirectTarget");
    QTest::addColumn<bool>("readingAnswer");
    QTest::addColumn<QString>("sentence");

    const QString dead = QStringLiteral("http://127.0.0.1:9");
    const QString none;
    const QString refusedDetail =
        QStringLiteral("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect");
    QTest::newRow("proxy refuses")
        << int(CURLE_COULDNT_CONNECT) << refusedDetail << ECONNREFUSED << dead << none << false
        << "Connection refused: no proxy is listening at 127.0.0.1:9 (from http_proxy)";
    QTest::newRow("proxy unreachable")
        << int(CURLE_COULDNT_CONNECT) << "" << EHOSTUNREACH << "10.9.9.9:3128" << none << false
        << "The proxy at 10.9.9.9:3128 (from http_proxy) cannot be reached from this network";
    QTest::newRow("proxy fails otherwise")
        << int(CURLE_COULDNT_CONNECT) << "" << 0 << "[::1]:3128" << none << false
        << "Could not connect to the proxy at [::1]:3128 (from http_proxy)";
    // libcurl's own ports for a proxy given without one.
    QTest::newRow("proxy without a port")
        << int(CURLE_COULDNT_CONNECT) << "" << ECONNREFUSED << "proxy.example" << none << false
        << "Connection refused: no proxy is listening at "
           "proxy.example:1080 (from http_proxy)";
    QTest::newRow("https proxy without a port") << int(CURLE_COULDNT_CONNECT) << "" << ECONNREFUSED
                                                << "https://proxy.example" << none << false
                                                << "Connection refused: no proxy is listening at "
                                                   "proxy.example:443 (from http_proxy)";
    // Its user name and password are the user's own, not for the log.
    QTest::newRow("proxy with a password")
        << int(CURLE_COULDNT_CONNECT) << "" << ECONNREFUSED << "http://quiz:secret@127.0.0.1:9"
        << none << false
        << "Connection refused: no proxy is listening at 127.0.0.1:9 (from http_proxy)";
    QTest::newRow("proxy not found")
        << int(CURLE_COULDNT_RESOLVE_PROXY) << "Could not resolve proxy: proxy.example" << 0
        << "proxy.example:3128" << none << false
        << "Proxy not found: check the proxy settings (proxy.example:3128, from http_proxy)";
    QTest::newRow("proxy refuses the tunnel")
        << int(CURLE_RECV_ERROR) << "CONNECT tunnel failed, response 502" << 0 << dead << none
        << false
        << "The proxy at 127.0.0.1:9 (from http_proxy) would not reach the server: it answered "
           "HTTP 502";
    // Straight to the server, the same sentences as ever.
    QTest::newRow("server refuses")
        << int(CURLE_COULDNT_CONNECT) << refusedDetail << ECONNREFUSED << none << none << false
        << "Connection refused: no server is listening at that address";

    const QString target = QStringLiteral("http://nowhere.example/api/v1/usbserial/1");
    QTest::newRow("redirect to a host not found")
        << int(CURLE_COULDNT_RESOLVE_HOST) << "Could not resolve host: nowhere.example" << 0 << none
        << target << false
        << "The server redirected to " + target + ", which names a host that is not found";
    QTest::newRow("redirect, refused")
        << int(CURLE_COULDNT_CONNECT) << "" << ECONNREFUSED << none << target << false
        << "The server redirected to " + target +
               ", where no server is listening (connection refused)";
    QTest::newRow("redirect, unreachable")
        << int(CURLE_COULDNT_CONNECT) << "" << ENETUNREACH << none << target << false
        << "The server redirected to " + target + ", which cannot be reached from this network";
    QTest::newRow("redirect, untrusted")
        << int(CURLE_PEER_FAILED_VERIFICATION) << "SSL certificate problem: self-signed" << 0
        << none << "https://nowhere.example/" << false
        << "The server redirected to https://nowhere.example/, whose certificate is not trusted "
           "(SSL certificate problem: self-signed)";
    // The server's address is outside text: on one line (escaped as a URL escapes it), cut
    // short, without a password.
    QTest::newRow("redirect to an address that forges a line")
        << int(CURLE_UNSUPPORTED_PROTOCOL) << "" << 0 << none
        << QStringLiteral("gopher://u:pw@h/\n12:00:00.000 -> Server notified") << false
        << "The server redirected to gopher://h/%0A12:00:00.000 -%3E Server notified, which is "
           "not an http:// or https:// address";
    // One libcurl takes and QUrl does not (libcurl fails only as it looks the host up).
    QTest::newRow("redirect to a host that is no name, with a password")
        << int(CURLE_COULDNT_RESOLVE_HOST) << "" << 0 << none
        << QStringLiteral("http://quiz:secret@nowhere.ex\uFFFDample/api/v1/usbserial/1") << false
        << QStringLiteral(
               "The server redirected to http://nowhere.ex\uFFFDample/api/v1/usbserial/1, "
               "which names a host that is not found");
    QTest::newRow("redirect to a long address")
        << int(CURLE_COULDNT_CONNECT) << "" << ECONNREFUSED << none
        << "http://h/" + QString(500, u'a') << false
        << "The server redirected to http://h/" + QString(191, u'a') + QChar(0x2026) +
               ", where no server is listening (connection refused)";

    QTest::newRow("a header over 100 KiB")
        << int(CURLE_OUT_OF_MEMORY) << "" << 0 << none << none << true
        << "The server's answer has a header too large to read";
    QTest::newRow("headers over 300 KiB")
        << int(CURLE_RECV_ERROR) << "Too large response headers: 307201 > 307200" << 0 << none
        << none << true << "The server's answer has a header too large to read";
    QTest::newRow("a later libcurl's own code")
        << 100 << "" << 0 << none << none << true
        << "The server's answer has a header too large to read";
    // Before any answer, memory was short indeed.
    QTest::newRow("out of memory")
        << int(CURLE_OUT_OF_MEMORY) << "" << 0 << none << none << false << "Out of memory";
}

void TestNotification::failureSentencesInContext() {
    QFETCH(int, code);
    QFETCH(QString, detail);
    QFETCH(int, osErrno);
    QFETCH(QString, proxy);
    QFETCH(QString, redirectTarget);
    QFETCH(bool, readingAnswer);
    QFETCH(QString, sentence);
    FailureContext context;
    context.proxy = proxy;
    context.proxyVariable = proxy.isEmpty() ? QString() : QStringLiteral("http_proxy");
    context.redirectTarget = redirectTarget;
    context.readingAnswer = readingAnswer;
    QCOMPARE(fetchFailureText(code, detail, osErrno, context), sentence);
}

// Whether a request goes through the proxy: libcurl's reading of no_proxy, which the sentence
// of a failure must share.
void TestNotification::noProxyList_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<bool>("straight");

    QTest::newRow("empty") << "quiz.example" << QByteArray() << false;
    QTest::newRow("all") << "quiz.example" << QByteArray("*") << true;
    QTest::newRow("the name") << "quiz.example" << QByteArray("quiz.example") << true;
    QTest::newRow("any case") << "Quiz.Example" << QByteArray("quiz.EXAMPLE") << true;
    QTest::newRow("a name under it") << "a.quiz.example" << QByteArray("quiz.example") << true;
    QTest::newRow("a leading dot") << "a.quiz.example" << QByteArray(".quiz.example") << true;
    QTest::newRow("the domain, leading dot")
        << "quiz.example" << QByteArray(".quiz.example") << true;
    QTest::newRow("only a tail") << "myquiz.example" << QByteArray("quiz.example") << false;
    QTest::newRow("a trailing dot") << "quiz.example." << QByteArray("quiz.example") << true;
    QTest::newRow("among others") << "quiz.example"
                                  << QByteArray("localhost,127.0.0.0/8, ::1 other,quiz.example")
                                  << true;
    QTest::newRow("not among them") << "quiz.example" << QByteArray("localhost,other") << false;
    QTest::newRow("an address") << "10.1.2.3" << QByteArray("10.1.2.3") << true;
    QTest::newRow("a network") << "10.1.2.3" << QByteArray("10.0.0.0/8") << true;
    QTest::newRow("another network") << "11.1.2.3" << QByteArray("10.0.0.0/8") << false;
    QTest::newRow("an address is no name") << "10.1.2.3" << QByteArray("2.3") << false;
    // libcurl 7.88 compares an IPv6 address as text, a CIDR length and all.
    QTest::newRow("IPv6 network") << "fd00::1" << QByteArray("fd00::/8") << false;
    QTest::newRow("IPv6 address") << "fd00::1" << QByteArray("FD00::1") << true;
    QTest::newRow("IPv6 outside") << "fe80::1" << QByteArray("fd00::/8") << false;
    QTest::newRow("loopback always")
        << "127.0.0.2" << ProxySettings::fromEnvironment().noProxy << true;
}

void TestNotification::noProxyList() {
    QFETCH(QString, host);
    QFETCH(QByteArray, list);
    QFETCH(bool, straight);
    QCOMPARE(noProxyMatches(host, list), straight);
}

// This machine, however an address names it, is reached straight even by a redirect from an
// address that was proxied, where libcurl itself goes by the no_proxy list it was given.
void TestNotification::thisMachineIsNeverProxied_data() {
    QTest::addColumn<QByteArray>("url");
    for (const char* host : {"127.0.0.1", "127.5.6.7", "127.1", "localhost", "LocalHost.",
                             "quiz.localhost", "[::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:127.0.0.1]",
                             "[::FFFF:7f00:1]", "[0:0:0:0:0:ffff:7f00:0001]"})
        QTest::newRow(host) << "http://" + QByteArray(host) + ":8080/api/v1/usbserial/1";
}

void TestNotification::thisMachineIsNeverProxied() {
    QFETCH(QByteArray, url);
    const NoProxyVariables none;
    const std::optional<bool> proxied =
        libcurlProxies(url, ProxySettings::fromEnvironment().noProxy);
    QVERIFY(proxied.has_value());
    QCOMPARE(*proxied, false);
}

// Whether a failed request went through the proxy, for its sentence, is what libcurl itself
// decides for the address it went to.
void TestNotification::proxyUsedAsLibcurlDecides_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QByteArray>("url");

    QTest::newRow("a name under it")
        << QByteArray("quiz.example") << QByteArray("http://a.quiz.example/");
    QTest::newRow("another name") << QByteArray("quiz.example")
                                  << QByteArray("http://myquiz.example/");
    QTest::newRow("an address in a network")
        << QByteArray("10.0.0.0/8") << QByteArray("http://10.1.2.3/");
    QTest::newRow("names between blanks")
        << QByteArray("a \tquiz.example") << QByteArray("http://quiz.example/");
    // libcurl 7.88 compares an IPv6 address as text, a CIDR length and all.
    QTest::newRow("an IPv6 network") << QByteArray("fd00::/8") << QByteArray("http://[fd00::1]/");
    QTest::newRow("an IPv6 address") << QByteArray("fd00::1") << QByteArray("http://[fd00::1]/");
    // A line break is no separator.
    QTest::newRow("names across a line break")
        << QByteArray("other\nquiz.example") << QByteArray("http://quiz.example/");
    // The length as atoi() reads it.
    QTest::newRow("a CIDR length with more after it")
        << QByteArray("10.0.0.0/8x") << QByteArray("http://10.1.2.3/");
    // A host libcurl takes and QUrl does not.
    QTest::newRow("all, for a host QUrl will not read")
        << QByteArray("*") << QByteArray("https://1e0.0..local/");
}

void TestNotification::proxyUsedAsLibcurlDecides() {
    QFETCH(QByteArray, list);
    QFETCH(QByteArray, url);
    const std::optional<bool> proxied = libcurlProxies(url, list);
    QVERIFY(proxied.has_value());
    QCOMPARE(proxyUsedFor("http://proxy.example:3128", list, url), *proxied);
}

// Over https through a proxy, the proxy's answer to CONNECT is no answer of the server's: the
// request that follows in the tunnel is the press's, sent once.
void TestNotification::aRequestThroughATunnelIsSent() {
    TunnelProxy proxy(blue3);
    const NoProxyVariables none;
    qputenv("https_proxy", proxy.origin().toLatin1());
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver(),
                            {.certificateAuthorities = TunnelProxy::authority()});
    notifier.notify(press(1), "https://quiz.test/api/v1/usbserial/1");
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 20000);
    const NotificationOutcome outcome = recorder.outcomes().first();
    QCOMPARE(outcome.lines, QList<LogLine>{blue3Line});
    QCOMPARE(proxy.tunnels(), QByteArrayList{"quiz.test:443"});
    QCOMPARE(proxy.requests(), 1);
    QCOMPARE(outcome.sends, 1);
}

// A server that streams a 200 for ever: only the cap on the body ends it, and the client lets
// go of the stream rather than reading on.
void TestNotification::endlessBodyIsLetGo() {
    HttpTestServer server;
    server.setDefaultResponse({.body = blue3, .mode = Response::Mode::streamForever});
    Recorder recorder;
    ServerNotifier notifier(60s, recorder.deliver());
    notifier.notify(press(1), url(server));

    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 20000);
    QVERIFY(recorder.outcomes().first().lines.first().message.startsWith(
        QStringLiteral("-> Server answered: {\"player\"")));
    QVERIFY(server.requests().first().bodyBytesSent > ServerNotifier::maxBodySize);
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().first().closedByClient, 10000);
    settle();
    QCOMPARE(recorder.count(), 1);
}

// Twenty presses behind a slow first answer: the server hears them one at a time, in press
// order, all on one kept-alive connection, and each has one outcome, in press order.
void TestNotification::pressesGoOneAtATimeInOrderOnOneConnection() {
    HttpTestServer server;
    server.queueResponse({.body = R"({"player":"P0","clientsNotified":1})", .delay = 300ms});
    for (int i = 1; i < 20; ++i)
        server.queueResponse(
            {.body = QStringLiteral(R"({"player":"P%1","clientsNotified":1})").arg(i).toLatin1(),
             .delay = 5ms});
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    for (int i = 0; i < 20; ++i)
        notifier.notify(press(quint64(i), i % 2 ? QStringLiteral("2") : QStringLiteral("1")),
                        url(server, i % 2 ? "/api/v1/usbserial/2" : "/api/v1/usbserial/1"));

    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 20, 20000);
    settle();
    const QList<NotificationOutcome> outcomes = recorder.outcomes();
    QCOMPARE(outcomes.size(), 20);
    QCOMPARE(server.requests().size(), 20);
    for (int i = 0; i < 20; ++i) {
        QCOMPARE(outcomes[i].press.id, quint64(i));
        QCOMPARE(outcomes[i].lines,
                 QList<LogLine>{notified(
                     QStringLiteral("-> Server notified: player P%1 (1 SSE clients)").arg(i))});
        QCOMPARE(server.requests()[i].target,
                 QByteArray(i % 2 ? "/api/v1/usbserial/2" : "/api/v1/usbserial/1"));
        QCOMPARE(server.requests()[i].connection, 0);
    }
    QVERIFY(!server.requestsOverlap());
}

// Cancelling ends the press in flight and every press waiting, each with one line, in press
// order, before cancelAll() returns; none of them reaches the server afterwards. The next
// press goes out as usual.
void TestNotification::cancelAllEndsEveryPressAtOnce() {
    HttpTestServer server;
    server.queueResponse(neverAnswer());
    server.setDefaultResponse(ok(blue3));
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    for (quint64 i = 0; i < 5; ++i)
        notifier.notify(press(i), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);

    notifier.cancelAll();
    QList<NotificationOutcome> outcomes = recorder.outcomes();
    QCOMPARE(outcomes.size(), 5);
    for (quint64 i = 0; i < 5; ++i) {
        const NotificationOutcome& outcome = outcomes[qsizetype(i)];
        QCOMPARE(outcome.press.id, i);
        QCOMPARE(outcome.kind, Kind::cancelled);
        // The server has the first, and may act on it; the others it never saw.
        QCOMPARE(outcome.sends, i == 0 ? 1 : 0);
        QCOMPARE(outcome.lines, QList<LogLine>{i == 0 ? cancelledSent : cancelledUnsent});
    }
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().first().closedByClient, 10000);
    settle();
    QCOMPARE(server.requests().size(), 1);

    notifier.notify(press(5), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 6, 10000);
    QCOMPARE(recorder.outcomes().last().lines, QList<LogLine>{blue3Line});

    // A press whose read loop was already stopped is not sent.
    CancellationToken stopped;
    stopped.cancel();
    notifier.notify(press(6), url(server), {}, &stopped);
    QCOMPARE(recorder.count(), 7);
    QCOMPARE(recorder.outcomes().last().kind, Kind::cancelled);
    QVERIFY(recorder.outcomes().last().fromStoppedLoop);
    settle();
    QCOMPARE(server.requests().size(), 2);
}

// Behind a slow answer the queue fills; the presses beyond it are not sent and end in their
// turn, after the ones that fit, as one run.
void TestNotification::aFullQueueKeepsPressOrder() {
    HttpTestServer server;
    server.queueResponse({.body = blue3, .delay = 500ms});
    server.setDefaultResponse(ok(blue3));
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    const quint64 fit = 1 + ServerNotifier::maxWaiting;
    const quint64 total = fit + 3;
    notifier.notify(press(0), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
    for (quint64 i = 1; i < total; ++i)
        notifier.notify(press(i), url(server));
    QCOMPARE(recorder.count(), 0); // nothing ahead of the first

    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), qsizetype(fit + 1), 60000);
    settle();
    const QList<NotificationOutcome> outcomes = recorder.outcomes();
    QCOMPARE(outcomes.size(), qsizetype(fit + 1));
    for (quint64 i = 0; i < fit; ++i) {
        QCOMPARE(outcomes[qsizetype(i)].press.id, i);
        QCOMPARE(outcomes[qsizetype(i)].lines, QList<LogLine>{blue3Line});
    }
    const NotificationOutcome& run = outcomes.last();
    QCOMPARE(run.press.id, fit);
    QCOMPARE(run.presses, quint64(3));
    QCOMPARE(run.sends, 0);
    QCOMPARE(run.lines, QList<LogLine>{failed("-> Fetch failed: Too many presses are waiting for "
                                              "the server (3 presses, none sent)")});
    QCOMPARE(server.requests().size(), qsizetype(fit));
}

// The deadline counts from the press's read, over its wait and its flight: behind a server that
// never answers, the press in flight times out, and every press that waited past its deadline
// ends timed out in its turn, never sent. The press in flight goes out at once on the
// connection kept from an answered one, with nothing else to wake the notifier's thread.
void TestNotification::theDeadlineCountsFromThePress() {
    HttpTestServer server;
    server.queueResponse(ok(blue3));
    server.setDefaultResponse(neverAnswer());
    Recorder recorder;
    const auto deadline = 1000ms;
    ServerNotifier notifier(deadline, recorder.deliver());
    notifier.notify(press(100), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 10000);
    // Read at once, as the bytes of one read are: when the first times out, the others are
    // past their deadline too, however slowly they were handed in.
    const Press first = press(0);
    for (quint64 i = 0; i < 20; ++i) {
        Press next = first;
        next.id = i;
        next.key = "run-" + QByteArray::number(i);
        notifier.notify(next, url(server));
    }
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 21, 20000);
    settle();
    const QList<NotificationOutcome> outcomes = recorder.outcomes().mid(1);
    for (quint64 i = 0; i < 20; ++i) {
        const NotificationOutcome& outcome = outcomes[qsizetype(i)];
        QCOMPARE(outcome.press.id, i);
        QCOMPARE(outcome.lines, QList<LogLine>{timedOut});
        QCOMPARE(outcome.sends, i == 0 ? 1 : 0);
        // Given up at its deadline, not a deadline later for each press ahead of it.
        QVERIFY2(outcome.roundTripUs >= 1000 * deadline.count() &&
                     outcome.roundTripUs < 1000 * (deadline.count() + 3000),
                 qPrintable(QString::number(outcome.roundTripUs)));
    }
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests()[1].connection, server.requests()[0].connection);
}

// A kept connection that the server closes while it is idle costs nothing while it stays so
// (the notifier's thread does not spin on it), and the next press goes out on a new one.
void TestNotification::aKeptConnectionClosedWhileIdle() {
    HttpTestServer server;
    server.setDefaultResponse(ok(blue3));
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    notifier.notify(press(1), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 10000);
    server.closeIdleConnections();

    const qint64 before = threadsRunTimeNs(QStringLiteral("tapwarden-http"));
    QTest::qWait(500); // long enough for a thread spinning on the closed socket to show
    const qint64 ranMs = (threadsRunTimeNs(QStringLiteral("tapwarden-http")) - before) / 1000000;
    QVERIFY2(ranMs < 100, qPrintable(QStringLiteral("%1 ms of 500").arg(ranMs)));

    notifier.notify(press(2), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, 10000);
    QCOMPARE(recorder.outcomes().last().lines, QList<LogLine>{blue3Line});
    QCOMPARE(recorder.outcomes().last().sends, 1);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests()[1].connection, 1);
}

// A server that reads the request on a kept connection and closes it without answering:
// libcurl sends it again on a new connection. The server gets the same key both times, so it
// can drop the repeat, and the outcome says it was sent twice.
void TestNotification::aResendCarriesTheSameKey() {
    HttpTestServer server;
    server.queueResponse(ok(blue3));
    server.queueResponse({.mode = Response::Mode::rawThenClose});
    server.queueResponse(ok(R"({"player":"Red","clientsNotified":1})"));
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    notifier.notify(press(1), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 10000);
    notifier.notify(press(2), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, 10000);

    const QList<HttpTestServer::Request> requests = server.requests();
    QCOMPARE(requests.size(), 3);
    QCOMPARE(requests[0].header("Idempotency-Key"), QByteArray("run-1"));
    QCOMPARE(requests[1].header("Idempotency-Key"), QByteArray("run-2"));
    QCOMPARE(requests[2].header("Idempotency-Key"), QByteArray("run-2"));
    QVERIFY(requests[2].connection != requests[1].connection);
    const NotificationOutcome outcome = recorder.outcomes().last();
    QCOMPARE(outcome.sends, 2);
    QCOMPARE(
        outcome.lines,
        (QList<LogLine>{notified("-> Server notified: player Red (1 SSE clients)"), sentAgain}));
    QCOMPARE(recorder.outcomes().first().sends, 1);
}

// A server that sits on the request, then closes without answering: libcurl sends it again on a
// new connection, and its own time limit starts again there. The press still ends at its
// deadline from its read, not a whole deadline after the resend.
void TestNotification::aResendKeepsThePressDeadline() {
    HttpTestServer server;
    server.queueResponse(ok(blue3));
    server.queueResponse({.delay = 1500ms, .mode = Response::Mode::rawThenClose});
    server.setDefaultResponse(neverAnswer());
    Recorder recorder;
    const auto deadline = 2000ms;
    ServerNotifier notifier(deadline, recorder.deliver());
    notifier.notify(press(1), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 10000);
    notifier.notify(press(2), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 2, 20000);

    const NotificationOutcome outcome = recorder.outcomes().last();
    QCOMPARE(outcome.sends, 2);
    QCOMPARE(outcome.lines, (QList<LogLine>{timedOut, sentAgain}));
    // Restarted with the resend at 1.5 s, libcurl's limit would end it at 3.5 s.
    QVERIFY2(outcome.roundTripUs >= 1000 * deadline.count() && outcome.roundTripUs < 3'000'000,
             qPrintable(QString::number(outcome.roundTripUs)));
    QCOMPARE(server.requests().size(), 3);
}

// A server that closes every second request unanswered: each press but the first is sent again
// on a new connection, a hundred times in a run, and every one of them gets through, counted
// once by its key. Handed in one at a time, each goes out at once on the kept connection;
// handed in together, the notifier's thread sends them.
void TestNotification::resendsNeverRunOut_data() {
    QTest::addColumn<bool>("oneAtATime");
    QTest::newRow("one at a time") << true;
    QTest::newRow("all together") << false;
}

void TestNotification::resendsNeverRunOut() {
    QFETCH(bool, oneAtATime);
    KeepAliveServer server({.unansweredEvery = 2});
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    const QByteArray address = server.origin().toLatin1() + "/api/v1/usbserial/1";
    constexpr int presses = 100;
    for (int i = 0; i < presses; ++i) {
        notifier.notify(press(quint64(i)), address);
        if (oneAtATime)
            QVERIFY(QTest::qWaitFor([&] { return recorder.count() == i + 1; }, 10000));
    }
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), qsizetype(presses), 30000);
    settle();

    const QList<NotificationOutcome> outcomes = recorder.outcomes();
    QCOMPARE(outcomes.size(), qsizetype(presses));
    const std::map<QByteArray, int> keys = server.keys();
    for (int i = 0; i < presses; ++i) {
        const NotificationOutcome& outcome = outcomes[i];
        QCOMPARE(outcome.press.id, quint64(i));
        const QList<LogLine> lines =
            i == 0 ? QList<LogLine>{blue3Line} : QList<LogLine>{blue3Line, sentAgain};
        QCOMPARE(outcome.lines, lines);
        QCOMPARE(outcome.kind, Kind::notified);
        QCOMPARE(outcome.sends, i == 0 ? 1 : 2);
        const auto key = keys.find(outcome.press.key);
        QVERIFY2(key != keys.end(), outcome.press.key.constData());
        QCOMPARE(key->second, outcome.sends);
    }
}

// A server that closes connections idle for 50 ms, and presses handed in from 300 us before
// that moment to 300 us after it: whether the kept connection is still open, closes while the
// press goes out on it, or is closed already, each press reaches the server, counted once by
// its key, and a press written to the dying connection and then again to a new one says so.
void TestNotification::aKeptConnectionClosingAsAPressGoesOut() {
    constexpr auto idle = 50ms;
    KeepAliveServer server({.idleLimit = idle});
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    const QByteArray address = server.origin().toLatin1() + "/api/v1/usbserial/1";
    notifier.notify(press(0), address);
    QVERIFY(QTest::qWaitFor([&] { return recorder.count() == 1; }, 10000));

    int presses = 1;
    for (auto offset = -300us; offset <= 300us; offset += 10us, ++presses) {
        const auto at = server.lastAnswered() + idle + offset;
        std::this_thread::sleep_until(at - 2ms);
        while (KeepAliveServer::Clock::now() < at) {
        }
        notifier.notify(press(quint64(presses)), address);
        QVERIFY(QTest::qWaitFor([&] { return recorder.count() == presses + 1; }, 10000));
    }
    settle();

    const QList<NotificationOutcome> outcomes = recorder.outcomes();
    QCOMPARE(outcomes.size(), qsizetype(presses));
    const std::map<QByteArray, int> keys = server.keys();
    for (int i = 0; i < presses; ++i) {
        const NotificationOutcome& outcome = outcomes[i];
        QCOMPARE(outcome.press.id, quint64(i));
        const QList<LogLine> lines =
            outcome.sends > 1 ? QList<LogLine>{blue3Line, sentAgain} : QList<LogLine>{blue3Line};
        QCOMPARE(outcome.lines, lines);
        const auto key = keys.find(outcome.press.key);
        QVERIFY2(key != keys.end(), outcome.press.key.constData());
        QVERIFY(key->second <= outcome.sends);
    }
    QCOMPARE(keys.size(), size_t(presses));
    // The sweep did cross the server's closes.
    QVERIFY(server.idleCloses() > 0);
}

// Quitting with a request in flight: it ends as cancelled, the connection is dropped, the
// notifier's thread is gone, and a press handed in later is cancelled at once.
void TestNotification::shutdownEndsWhatIsInFlight() {
    HttpTestServer server;
    server.setDefaultResponse(neverAnswer());
    Recorder recorder;
    auto notifier = std::make_unique<ServerNotifier>(15s, recorder.deliver());
    notifier->notify(press(1), url(server));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
    notifier->shutdown();
    QCOMPARE(recorder.count(), 1);
    QCOMPARE(recorder.outcomes().first().kind, Kind::cancelled);
    QCOMPARE(recorder.outcomes().first().lines, QList<LogLine>{cancelledSent});
    notifier->notify(press(2), url(server));
    QCOMPARE(recorder.count(), 2);
    QCOMPARE(recorder.outcomes().last().kind, Kind::cancelled);
    notifier.reset();
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().first().closedByClient, 10000);
    settle();
    QCOMPARE(server.requests().size(), 1);
}

// The proxy variables as the desktop sets them. A request to this machine never goes through
// a proxy; one to another host goes through the proxy of its scheme. The "proxy" here is a
// second test server, which sees the absolute address a proxy is asked for; nothing is looked up
// or reached beyond 127.0.0.1.
void TestNotification::proxiesFromTheEnvironment_data() {
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("viaProxy");

    QTest::newRow("http_proxy, other host")
        << QByteArray("http_proxy") << "http://quiz.test/api/v1/usbserial/1" << true;
    QTest::newRow("HTTP_PROXY, other host")
        << QByteArray("HTTP_PROXY") << "http://quiz.test/api/v1/usbserial/1" << true;
    QTest::newRow("http_proxy, 127.0.0.1") << QByteArray("http_proxy") << "{origin}" << false;
    QTest::newRow("http_proxy, localhost") << QByteArray("http_proxy") << "{localhost}" << false;
}

void TestNotification::proxiesFromTheEnvironment() {
    QFETCH(QByteArray, variable);
    QFETCH(QString, address);
    QFETCH(bool, viaProxy);

    HttpTestServer server;
    server.setDefaultResponse(ok(blue3));
    HttpTestServer proxy;
    proxy.setDefaultResponse(ok(blue3));
    const QByteArray names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
    QHash<QByteArray, std::optional<QByteArray>> saved;
    for (const QByteArray& name : names) {
        saved.insert(name, qEnvironmentVariableIsSet(name.constData())
                               ? std::optional<QByteArray>(qgetenv(name.constData()))
                               : std::nullopt);
        qunsetenv(name.constData());
    }
    qputenv(variable.constData(), proxy.origin().toLatin1());
    const auto restore = qScopeGuard([&] {
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    });

    address.replace(QStringLiteral("{origin}"), server.origin() + "/api/v1/usbserial/1")
        .replace(QStringLiteral("{localhost}"),
                 QStringLiteral("http://localhost:%1/api/v1/usbserial/1").arg(server.port()));
    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    notifier.notify(press(1), address.toLatin1());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 20000);
    QCOMPARE(recorder.outcomes().first().lines, QList<LogLine>{blue3Line});
    if (viaProxy) {
        QCOMPARE(server.requests().size(), 0);
        QCOMPARE(proxy.requests().size(), 1);
        QCOMPARE(proxy.requests().first().target, address.toLatin1());
    } else {
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(proxy.requests().size(), 0);
    }
}

// A proxy that fails, met for real: the proxies are servers (or a port nobody listens on) on
// 127.0.0.1, and the server behind them is never looked up, as a proxy would do that.
void TestNotification::proxyFailures_data() {
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QString>("proxy"); // {dead}: a port nobody listens on; {proxy}: the server
    QTest::addColumn<QString>("address");
    QTest::addColumn<QList<Response>>("responses"); // of the proxy
    QTest::addColumn<QString>("line");              // {dead}, {proxy}

    QTest::newRow("nobody listens at the proxy")
        << QByteArray("http_proxy") << "http://127.0.0.1:{dead}"
        << "http://quiz.test/api/v1/usbserial/1" << QList<Response>()
        << "-> Fetch failed: Connection refused: no proxy is listening at 127.0.0.1:{dead} (from "
           "http_proxy)";
    QTest::newRow("nobody listens at the proxy, which holds a password")
        << QByteArray("HTTP_PROXY") << "http://quiz:secret@127.0.0.1:{dead}"
        << "http://quiz.test/api/v1/usbserial/1" << QList<Response>()
        << "-> Fetch failed: Connection refused: no proxy is listening at 127.0.0.1:{dead} (from "
           "HTTP_PROXY)";
    QTest::newRow("the proxy will not reach the server")
        << QByteArray("https_proxy") << "http://127.0.0.1:{proxy}"
        << "https://quiz.test/api/v1/usbserial/1" << QList<Response>{{.status = 502}}
        << "-> Fetch failed: The proxy at 127.0.0.1:{proxy} (from https_proxy) would not reach "
           "the server: it answered HTTP 502";
    // Through the proxy the server sends the press to this machine, which is reached
    // straight: the line is about that address, not the proxy.
    QTest::newRow("redirected past the proxy")
        << QByteArray("http_proxy") << "http://127.0.0.1:{proxy}"
        << "http://quiz.test/api/v1/usbserial/1"
        << QList<Response>{{.status = 302, .headers = {{"Location", "http://127.0.0.1:{dead}/x"}}}}
        << "-> Fetch failed: The server redirected to http://127.0.0.1:{dead}/x, where no server "
           "is listening (connection refused)";
}

void TestNotification::proxyFailures() {
    QFETCH(QByteArray, variable);
    QFETCH(QString, proxy);
    QFETCH(QString, address);
    QFETCH(QList<Response>, responses);
    QFETCH(QString, line);

    HttpTestServer proxyServer;
    QVERIFY(proxyServer.isListening());
    const QString dead = QString::number(HttpTestServer::refusedPort());
    const QString port = QString::number(proxyServer.port());
    const auto fill = [&](QString text) {
        return text.replace(QStringLiteral("{dead}"), dead)
            .replace(QStringLiteral("{proxy}"), port);
    };
    for (Response response : responses) {
        for (auto& [name, value] : response.headers)
            value = fill(QString::fromLatin1(value)).toLatin1();
        proxyServer.queueResponse(response);
    }
    const QByteArray names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};
    QHash<QByteArray, std::optional<QByteArray>> saved;
    for (const QByteArray& name : names) {
        saved.insert(name, qEnvironmentVariableIsSet(name.constData())
                               ? std::optional<QByteArray>(qgetenv(name.constData()))
                               : std::nullopt);
        qunsetenv(name.constData());
    }
    qputenv(variable.constData(), fill(proxy).toLatin1());
    const auto restore = qScopeGuard([&] {
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            if (it.value())
                qputenv(it.key().constData(), *it.value());
            else
                qunsetenv(it.key().constData());
        }
    });

    Recorder recorder;
    ServerNotifier notifier(15s, recorder.deliver());
    notifier.notify(press(1), address.toLatin1());
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), 1, 20000);
    QCOMPARE(recorder.outcomes().first().kind, Kind::failed);
    QCOMPARE(recorder.outcomes().first().lines, QList<LogLine>{failed(fill(line))});
    QCOMPARE(proxyServer.requests().size(), responses.size());
}

QTEST_GUILESS_MAIN(TestNotification)
#include "test_notification.moc"

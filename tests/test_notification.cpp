// The server notification against a real HTTP server on 127.0.0.1: the request it sends, the
// one line (or none) it makes of every kind of answer, failure, time-out and cancellation.

#include "reactions/ServerNotifier.h"
#include "support/HttpTestServer.h"

#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <memory>

using namespace std::chrono_literals;
using Response = HttpTestServer::Response;

namespace {

// What one notification should end with: one line, or none.
struct Outcome {
    std::optional<LogLine> line;
};

Outcome notified(const QString& message) {
    return {LogLine{message, LogEntryType::apiResponse}};
}
Outcome failed(const QString& message) {
    return {LogLine{message, LogEntryType::error}};
}
Outcome silent() {
    return {};
}

Response ok(const QByteArray& body) {
    return {.status = 200, .body = body};
}
Response neverAnswer() {
    return {.mode = Response::Mode::neverAnswer};
}

constexpr char blue3[] = R"({"player":"Blue","clientsNotified":3})";

// Valid JSON of exactly `size` bytes: the usual object padded with trailing spaces.
QByteArray paddedBody(qsizetype size) {
    QByteArray body(blue3);
    return body + QByteArray(size - body.size(), ' ');
}

enum class Action { none, cancelOnceReceived };

struct Calls {
    QList<std::optional<LogLine>> lines;
    ServerNotifier::Done recorder() {
        return [this](std::optional<LogLine> line) { lines.append(std::move(line)); };
    }
};

// Lets anything that might still arrive for a finished request arrive: deferred deletes and
// late signals. Used only to show that nothing more comes; it never decides a pass by timing.
void settle() {
    QTest::qWait(30);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(30);
}

} // namespace

Q_DECLARE_METATYPE(Outcome)
Q_DECLARE_METATYPE(HttpTestServer::Response)
Q_DECLARE_METATYPE(HttpTestServer::Transport)
Q_DECLARE_METATYPE(Action)

class TestNotification : public QObject {
    Q_OBJECT
private slots:
    void notification_data();
    void notification();
    void endlessBodyIsAbandoned();
    void successiveNotificationsStayApart();
    void destroyingTheNotifierDropsDone();
};

// `prefix` may hold the placeholders {origin} (the test server), {refused} (an origin nothing
// listens on) and {files} (a file: URL of a directory holding api/v1/usbserial/1).
void TestNotification::notification_data() {
    QTest::addColumn<HttpTestServer::Transport>("transport");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("character");
    QTest::addColumn<QList<Response>>("responses");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<Action>("action");
    QTest::addColumn<QByteArrayList>("targets"); // what the server saw, in order
    QTest::addColumn<Outcome>("expected");

    const auto plain = HttpTestServer::Transport::plain;
    const int patient = 15000; // never reached by a request that is answered
    const int impatient = 300;
    const QByteArrayList one{"/api/v1/usbserial/1"};
    const QByteArrayList none;
    auto row = [&](const char* name, const QString& prefix, const QList<Response>& responses,
                   const QByteArrayList& targets, const Outcome& expected) {
        QTest::newRow(name) << plain << prefix << QStringLiteral("1") << responses << patient
                            << Action::none << targets << expected;
    };

    // The answers that count.
    row("3 clients", "{origin}", {ok(blue3)}, one,
        notified("-> Server notified: player Blue (3 SSE clients)"));
    QTest::newRow("1 client, button 2")
        << plain << QStringLiteral("{origin}") << QStringLiteral("2")
        << QList<Response>{ok(R"({"player":"Red","clientsNotified":1})")} << patient << Action::none
        << QByteArrayList{"/api/v1/usbserial/2"}
        << notified("-> Server notified: player Red (1 SSE clients)");
    row("0 clients", "{origin}", {ok(R"({"player":"Blue","clientsNotified":0})")}, one,
        notified("-> Server notified: player Blue (0 SSE clients)"));
    row("extra keys ignored", "{origin}",
        {ok(R"({"round":7,"player":"Blue","clientsNotified":3,"more":{"a":[1,null]}})")}, one,
        notified("-> Server notified: player Blue (3 SSE clients)"));
    row("player verbatim", "{origin}",
        {ok(R"({"player":" Red \u00e9 \"Team\" ","clientsNotified":2})")}, one,
        notified(
            QStringLiteral("-> Server notified: player  Red \u00e9 \"Team\"  (2 SSE clients)")));
    row("integral value written as 3.0", "{origin}",
        {ok(R"({"player":"Blue","clientsNotified":3.0})")}, one,
        notified("-> Server notified: player Blue (3 SSE clients)"));
    row("largest 64-bit count", "{origin}",
        {ok(R"({"player":"Blue","clientsNotified":9223372036854775807})")}, one,
        notified("-> Server notified: player Blue (9223372036854775807 SSE clients)"));
    row("redirect followed", "{origin}",
        {{.status = 302, .headers = {{"Location", "/elsewhere"}}}, ok(blue3)},
        {"/api/v1/usbserial/1", "/elsewhere"},
        notified("-> Server notified: player Blue (3 SSE clients)"));
    row("body of exactly 1 MiB", "{origin}", {ok(paddedBody(ServerNotifier::maxBodySize))}, one,
        notified("-> Server notified: player Blue (3 SSE clients)"));

    // Status 200 with a body that is not as required: no line at all.
    row("empty body", "{origin}", {ok("")}, one, silent());
    row("not JSON", "{origin}", {ok(R"({"player":"Blue","clientsNotified":3)")}, one, silent());
    row("top-level array", "{origin}", {ok(QByteArray("[") + blue3 + "]")}, one, silent());
    row("clientsNotified missing", "{origin}", {ok(R"({"player":"Blue"})")}, one, silent());
    row("player missing", "{origin}", {ok(R"({"clientsNotified":3})")}, one, silent());
    row("player a number", "{origin}", {ok(R"({"player":7,"clientsNotified":3})")}, one, silent());
    row("clientsNotified a string", "{origin}", {ok(R"({"player":"Blue","clientsNotified":"3"})")},
        one, silent());
    row("clientsNotified a fraction", "{origin}",
        {ok(R"({"player":"Blue","clientsNotified":2.5})")}, one, silent());
    row("clientsNotified a boolean", "{origin}",
        {ok(R"({"player":"Blue","clientsNotified":true})")}, one, silent());
    row("clientsNotified beyond 64 bits", "{origin}",
        {ok(R"({"player":"Blue","clientsNotified":1e300})")}, one, silent());
    row("body past 1 MiB", "{origin}", {ok(paddedBody(ServerNotifier::maxBodySize + 1))}, one,
        silent());

    // Any status but 200, whatever the body.
    row("404", "{origin}", {{.status = 404, .body = "Not here"}}, one,
        failed("-> Server error: HTTP 404"));
    row("204", "{origin}", {{.status = 204}}, one, failed("-> Server error: HTTP 204"));
    row("201 with a good body", "{origin}", {{.status = 201, .body = blue3}}, one,
        failed("-> Server error: HTTP 201"));
    row("404 with an endless body", "{origin}",
        {{.status = 404, .mode = Response::Mode::streamForever}}, one,
        failed("-> Server error: HTTP 404"));
    row("not HTTP (file: URL)", "{files}", {}, none, failed("-> Server error: HTTP 0"));

    // The prefix is used as it is.
    row("prefix ending in /", "{origin}/", {ok(blue3)}, {"//api/v1/usbserial/1"},
        notified("-> Server notified: player Blue (3 SSE clients)"));
    row("prefix with a base path", "{origin}/base", {ok(blue3)}, {"/base/api/v1/usbserial/1"},
        notified("-> Server notified: player Blue (3 SSE clients)"));
    // Valid as a URL (no scheme, all path), so the client is the one to refuse it.
    row("empty prefix", "", {}, none, failed(R"(-> Fetch failed: Protocol "" is unknown)"));
    row("space in the path", "{origin}/my base", {}, none,
        failed("Invalid URL: {origin}/my base/api/v1/usbserial/1"));
    row("trailing space not trimmed", "{origin} ", {}, none,
        failed("Invalid URL: {origin} /api/v1/usbserial/1"));
    row("space in the host", "https://ex ample.com", {}, none,
        failed("Invalid URL: https://ex ample.com/api/v1/usbserial/1"));
    row("unsupported scheme", "ftp://127.0.0.1:{port}", {}, none,
        failed(R"(-> Fetch failed: Protocol "ftp" is unknown)"));

    // The exchange fails.
    row("connection refused", "{refused}", {}, none, failed("-> Fetch failed: Connection refused"));
    QTest::newRow("never answers") << plain << QStringLiteral("{origin}") << QStringLiteral("1")
                                   << QList<Response>{neverAnswer()} << impatient << Action::none
                                   << one << failed("-> Fetch failed: The request timed out.");
    QTest::newRow("body stalls after status 200")
        << plain << QStringLiteral("{origin}") << QStringLiteral("1")
        << QList<Response>{{.body = blue3, .headers = {{"Content-Length", "1000"}}}} << impatient
        << Action::none << one << failed("-> Fetch failed: The request timed out.");
    QTest::newRow("cancelled") << plain << QStringLiteral("{origin}") << QStringLiteral("1")
                               << QList<Response>{neverAnswer()} << patient
                               << Action::cancelOnceReceived << one
                               << failed("-> Fetch failed: Operation canceled");
    // Verification stays on: a certificate nobody vouches for ends the request in the handshake.
    QTest::newRow("untrusted certificate")
        << HttpTestServer::Transport::untrustedTls << QStringLiteral("{origin}")
        << QStringLiteral("1") << QList<Response>{ok(blue3)} << patient << Action::none << none
        << failed("-> Fetch failed: SSL handshake failed: The certificate is self-signed, and "
                  "untrusted");
}

void TestNotification::notification() {
    QFETCH(HttpTestServer::Transport, transport);
    QFETCH(QString, prefix);
    QFETCH(QString, character);
    QFETCH(QList<Response>, responses);
    QFETCH(int, timeoutMs);
    QFETCH(Action, action);
    QFETCH(QByteArrayList, targets);
    QFETCH(Outcome, expected);

    HttpTestServer server(transport);
    QVERIFY(server.isListening());
    for (const Response& response : responses)
        server.queueResponse(response);

    QTemporaryDir files;
    QVERIFY(files.isValid());
    QVERIFY(QDir(files.path()).mkpath(QStringLiteral("api/v1/usbserial")));
    QFile answer(files.filePath(QStringLiteral("api/v1/usbserial/1")));
    QVERIFY(answer.open(QIODevice::WriteOnly));
    answer.write(blue3); // a perfect body, but not from an HTTP server
    answer.close();

    const auto expand = [&](QString text) {
        return text.replace(QStringLiteral("{origin}"), server.origin())
            .replace(QStringLiteral("{port}"), QString::number(server.port()))
            .replace(QStringLiteral("{refused}"),
                     QStringLiteral("http://127.0.0.1:") +
                         QString::number(HttpTestServer::refusedPort()))
            .replace(QStringLiteral("{files}"), QUrl::fromLocalFile(files.path()).toString());
    };
    const QString url = ServerNotifier::notificationUrl(expand(prefix), character);
    if (expected.line)
        expected.line->message = expand(expected.line->message);

    // Which of the two first lines applies follows from the parser's verdict on the text.
    const bool rejected = expected.line && expected.line->message.startsWith("Invalid URL: ");
    QCOMPARE(QUrl(url, QUrl::StrictMode).isValid(), !rejected);

    ServerNotifier notifier{std::chrono::milliseconds(timeoutMs)};
    Calls calls;
    QNetworkReply* reply = notifier.notify(url, calls.recorder());
    QCOMPARE(reply == nullptr, rejected);
    if (!reply) // nothing is sent, and done has already run
        QCOMPARE(calls.lines.size(), 1);

    if (action == Action::cancelOnceReceived) {
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
        QCOMPARE(calls.lines.size(), 0);
        ServerNotifier::cancel(reply);
        QCOMPARE(calls.lines.size(), 1); // reported before cancel() returns
    }

    QTRY_COMPARE_WITH_TIMEOUT(calls.lines.size(), 1, 20000);
    settle();
    QCOMPARE(calls.lines.size(), 1); // once, never again

    const std::optional<LogLine>& line = calls.lines.first();
    QCOMPARE(line.has_value(), expected.line.has_value());
    if (line) {
        QCOMPARE(line->message, expected.line->message);
        QCOMPARE(int(line->type), int(expected.line->type));
    }

    QByteArrayList seen;
    for (const HttpTestServer::Request& request : server.requests()) {
        QCOMPARE(request.method, QByteArray("GET"));
        seen.append(request.target);
    }
    QCOMPARE(seen, targets);
}

// A server that streams a reply for ever: the bytes keep coming, so the inactivity timeout
// never fires, and only the size cap ends the request. Every prefix of this body is valid JSON
// with the expected keys, so an answer made from what had arrived would show up as a line.
void TestNotification::endlessBodyIsAbandoned() {
    HttpTestServer server;
    server.setDefaultResponse({.body = blue3, .mode = Response::Mode::streamForever});
    ServerNotifier notifier(60s);
    Calls calls;
    QVERIFY(notifier.notify(server.origin() + "/api/v1/usbserial/1", calls.recorder()));

    QTRY_COMPARE_WITH_TIMEOUT(calls.lines.size(), 1, 20000);
    QCOMPARE(calls.lines.first(), std::nullopt);
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(server.requests().first().bodyBytesSent > ServerNotifier::maxBodySize);
    // The client let go of the stream rather than reading on in the background.
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().first().closedByClient, 10000);
    settle();
    QCOMPARE(calls.lines.size(), 1);
}

// One notifier serves every press. Each reply gets its own line, even over a reused
// connection, and a slow first answer is not overtaken.
void TestNotification::successiveNotificationsStayApart() {
    HttpTestServer server;
    server.queueResponse({.body = R"({"player":"Blue","clientsNotified":1})", .delay = 200ms});
    server.setDefaultResponse(ok(R"({"player":"Red","clientsNotified":2})"));
    ServerNotifier notifier(15s);
    Calls calls;

    QVERIFY(
        notifier.notify(ServerNotifier::notificationUrl(server.origin(), "1"), calls.recorder()));
    QTRY_COMPARE_WITH_TIMEOUT(calls.lines.size(), 1, 20000);
    QVERIFY(
        notifier.notify(ServerNotifier::notificationUrl(server.origin(), "2"), calls.recorder()));
    QTRY_COMPARE_WITH_TIMEOUT(calls.lines.size(), 2, 20000);
    settle();

    const QList<std::optional<LogLine>> expected{
        LogLine{"-> Server notified: player Blue (1 SSE clients)", LogEntryType::apiResponse},
        LogLine{"-> Server notified: player Red (2 SSE clients)", LogEntryType::apiResponse}};
    QCOMPARE(calls.lines, expected);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests()[0].target, QByteArray("/api/v1/usbserial/1"));
    QCOMPARE(server.requests()[1].target, QByteArray("/api/v1/usbserial/2"));
    QVERIFY(!server.requestsOverlap());
}

// The waiter of a notification is released by the destruction of done's captures; a notifier
// destroyed mid-request must destroy done without calling it, and nothing may fire later.
void TestNotification::destroyingTheNotifierDropsDone() {
    HttpTestServer server;
    server.setDefaultResponse(neverAnswer());
    auto notifier = std::make_unique<ServerNotifier>(15s);
    auto waiter = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = waiter;
    int calls = 0;
    QVERIFY(notifier->notify(
        server.origin() + "/api/v1/usbserial/1",
        [&calls, waiter = std::move(waiter)](std::optional<LogLine>) { ++calls; }));
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
    QVERIFY(!watch.expired());

    notifier.reset();
    QVERIFY(watch.expired());
    QCOMPARE(calls, 0);
    QTRY_VERIFY_WITH_TIMEOUT(server.requests().first().closedByClient, 10000);
    settle();
    QCOMPARE(calls, 0);
}

QTEST_GUILESS_MAIN(TestNotification)
#include "test_notification.moc"

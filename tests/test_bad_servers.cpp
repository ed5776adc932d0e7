// Servers that misbehave, met through the read loop: each press ends with its one outcome line
// (or none), and the loop goes on reading, both the bytes that waited in the driver meanwhile and
// the rest of a buffer read together with a press.
#include "manager/SerialPortManager.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/PtyDevice.h"

#include <QTest>

#include <optional>

using Response = HttpTestServer::Response;

namespace {

const QByteArray press1 = "/api/v1/usbserial/1";
const QByteArray press2 = "/api/v1/usbserial/2";
// The good answer every "2" gets.
constexpr char red1[] = R"({"player":"Red","clientsNotified":1})";
const QString red1Line = QStringLiteral("-> Server notified: player Red (1 SSE clients)");

Response rawThenClose(const QByteArray& bytes) {
    return {.body = bytes, .mode = Response::Mode::rawThenClose};
}

// Lets anything that might still come for a finished press come: a late timeout, a stray
// retry. It shows that nothing more arrives; it never decides a pass by timing.
void settle() {
    QTest::qWait(100);
}

} // namespace

Q_DECLARE_METATYPE(HttpTestServer::Response)
Q_DECLARE_METATYPE(std::optional<QString>)

class BadServersTest : public QObject {
    Q_OBJECT
private slots:
    void oneLineThenReadingResumes_data() {
        QTest::addColumn<Response>("answer");                // to every "1"
        QTest::addColumn<int>("timeoutMs");                  // the client's inactivity limit
        QTest::addColumn<std::optional<QString>>("outcome"); // the line of a "1", if any
        // Once the status line is in, the client never sends a press twice; before it, Qt's
        // client may resend the GET on a fresh connection (it does, up to three times).
        QTest::addColumn<bool>("mayResend");

        const int patient = 15000; // never reached: each of these ends sooner
        const std::optional<QString> closed = QStringLiteral("-> Fetch failed: Connection closed");
        const QByteArray head200 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

        QTest::newRow("accepts, never answers")
            << Response{.mode = Response::Mode::neverAnswer} << 200
            << std::optional<QString>(QStringLiteral("-> Fetch failed: The request timed out."))
            << false;
        QTest::newRow("hangs up before answering") << rawThenClose("") << patient << closed << true;
        QTest::newRow("hangs up mid-headers")
            << rawThenClose("HTTP/1.1 200 OK\r\nContent-Le") << patient << closed << true;
        QTest::newRow("hangs up mid-body")
            << rawThenClose(head200 + "{\"player\":\"Bl") << patient << closed << false;
        // What arrived is a perfect answer, but not all that was announced.
        QTest::newRow("hangs up mid-body, a whole object so far")
            << rawThenClose(head200 + R"({"player":"Blue","clientsNotified":3})") << patient
            << closed << false;
        QTest::newRow("not HTTP, then hangs up")
            << rawThenClose("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n") << patient << closed << true;
        QTest::newRow("binary garbage, stays open")
            << Response{.body = QByteArray("\x00\xff\x13\x37 garbage\r\n\r\n", 17),
                        .mode = Response::Mode::raw}
            << patient << closed << true;
        // Only the cap on the body ends it, and that is silent.
        QTest::newRow("200 with a body that never ends")
            << Response{.body = R"({"player":"Blue","clientsNotified":3})",
                        .mode = Response::Mode::streamForever}
            << patient << std::optional<QString>() << false;
    }

    void oneLineThenReadingResumes() {
        QFETCH(Response, answer);
        QFETCH(int, timeoutMs);
        QFETCH(std::optional<QString>, outcome);
        QFETCH(bool, mayResend);

        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setResponseFor(press1, answer);
        server.setDefaultResponse({.body = red1});

        PtyDevice device;
        QVERIFY(device.isValid());
        SerialPortManager::Options options;
        options.portSource = [path = device.slavePath()] { return QStringList{path}; };
        options.transferTimeout = std::chrono::milliseconds(timeoutMs);
        SerialPortManager m(options);
        m.setPlaySoundLocally(false);
        m.setMakeApiRequest(true);
        m.setUrlPrefix(server.origin());
        m.refreshPorts();
        m.connect();
        QVERIFY(m.isConnected());
        const qsizetype start = qsizetype(m.logEntries().size());

        // "2A1B" goes out once the first press's request has: behind a slow or silent server it
        // waits in the driver until that press has ended. The loop then reads it at once: a
        // good press and a byte, the same misbehaving server again, and a byte behind that
        // press in the same buffer.
        QVERIFY(device.write("1"));
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty(), 10000);
        QVERIFY(device.write("2A1B"));

        QStringList expected;
        QList<LogEntryType> kinds;
        const auto line = [&](const QString& message, LogEntryType kind) {
            expected << message;
            kinds << kind;
        };
        for (const char* run : {"1", "2A", "1B"}) {
            for (const char* c = run; *c; ++c) {
                line(received(*c), LogEntryType::data);
                if (*c == '1' && outcome)
                    line(*outcome, LogEntryType::error);
                if (*c == '2')
                    line(red1Line, LogEntryType::apiResponse);
            }
        }
        // The last byte's line shows that the loop has been through everything sent.
        QTRY_COMPARE_WITH_TIMEOUT(m.logEntries().back().message, received('B'), 20000);
        settle();
        QCOMPARE(logMessages(m, start).join(u'\n'), expected.join(u'\n'));
        QList<LogEntryType> gotKinds;
        for (auto it = m.logEntries().begin() + start; it != m.logEntries().end(); ++it)
            gotKinds << it->type;
        QCOMPARE(gotKinds, kinds);
        QVERIFY(m.isConnected());
        QVERIFY(!m.isReconnecting());
        QCOMPARE(readThreadCount(), 1);

        // The server saw the presses in order: "1" (maybe resent), "2" once, then "1" again.
        QByteArrayList targets;
        int ones = 0;
        int twos = 0;
        for (const HttpTestServer::Request& request : server.requests()) {
            QCOMPARE(request.method, QByteArray("GET"));
            ones += request.target == press1 ? 1 : 0;
            twos += request.target == press2 ? 1 : 0;
            if (targets.isEmpty() || targets.last() != request.target)
                targets << request.target;
        }
        QCOMPARE(targets, (QByteArrayList{press1, press2, press1}));
        QCOMPARE(twos, 1);
        if (!mayResend)
            QCOMPARE(ones, 2);
    }
};

QTEST_GUILESS_MAIN(BadServersTest)
#include "test_bad_servers.moc"

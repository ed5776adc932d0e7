// Servers that misbehave, met through the read loop: each press ends with its one outcome line,
// in press order, while the loop goes on reading: the bytes sent while a request is out, and
// the rest of a buffer read together with a press.
#include "manager/SerialPortManager.h"
#include "support/HttpTestServer.h"
#include "support/LogLinePrinter.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/Settle.h"
#include "support/ThreadProbes.h"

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

} // namespace

Q_DECLARE_METATYPE(HttpTestServer::Response)

class BadServersTest : public QObject {
    Q_OBJECT
private slots:
    void oneLineThenReadingResumes_data() {
        QTest::addColumn<Response>("answer"); // to every "1"
        QTest::addColumn<int>("timeoutMs");   // the client's limit for one request
        QTest::addColumn<LogLine>("outcome"); // the line of a "1"
        // The second "1" goes out on the connection kept from the "2": a server that reads it
        // and closes without answering has it sent again on a new connection, which the press's
        // outcome says.
        QTest::addColumn<bool>("resent");

        const int patient = 15000; // never reached: each of these ends sooner
        const auto error = [](const char* message) {
            return LogLine{QString::fromUtf8(message), LogEntryType::error};
        };
        const LogLine cutShort =
            error("-> Fetch failed: Connection closed before the answer was complete");
        const LogLine notHttp = error("-> Fetch failed: The server's answer is not HTTP");
        const QByteArray head200 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";

        QTest::newRow("accepts, never answers")
            << Response{.mode = Response::Mode::neverAnswer} << 200
            << error("-> Fetch failed: The request timed out.") << false;
        QTest::newRow("hangs up before answering")
            << rawThenClose("") << patient
            << error("-> Fetch failed: Connection closed: the server hung up without answering")
            << true;
        QTest::newRow("hangs up mid-headers")
            << rawThenClose("HTTP/1.1 200 OK\r\nContent-Le") << patient << cutShort << false;
        QTest::newRow("hangs up mid-body")
            << rawThenClose(head200 + "{\"player\":\"Bl") << patient << cutShort << false;
        // What arrived is a perfect answer, but not all that was announced.
        QTest::newRow("hangs up mid-body, a whole object so far")
            << rawThenClose(head200 + R"({"player":"Blue","clientsNotified":3})") << patient
            << cutShort << false;
        QTest::newRow("not HTTP, then hangs up")
            << rawThenClose("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n") << patient << notHttp << false;
        QTest::newRow("binary garbage, stays open")
            << Response{.body = QByteArray("\x00\xff\x13\x37 garbage\r\n\r\n", 17),
                        .mode = Response::Mode::raw}
            << patient << notHttp << false;
        // Only the cap on the body ends it; what came first is shown.
        const QByteArray blue3 = R"({"player":"Blue","clientsNotified":3})";
        QTest::newRow("200 with a body that never ends")
            << Response{.body = blue3, .mode = Response::Mode::streamForever} << patient
            << LogLine{QStringLiteral("-> Server answered: ") + QString::fromLatin1(blue3) +
                           QString(200 - blue3.size(), u' ') + QChar(0x2026),
                       LogEntryType::apiResponse}
            << false;
    }

    void oneLineThenReadingResumes() {
        QFETCH(Response, answer);
        QFETCH(int, timeoutMs);
        QFETCH(LogLine, outcome);
        QFETCH(bool, resent);

        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setResponseFor(press1, answer);
        server.setDefaultResponse({.body = red1});

        PtyDevice device;
        QVERIFY(device.isValid());
        SerialPortManager::Options options = optionsOnDevice(device);
        options.transferTimeout = std::chrono::milliseconds(timeoutMs);
        SerialPortManager m(options);
        m.setPlaySoundLocally(false);
        m.setMakeApiRequest(true);
        m.setUrlPrefix(server.origin());
        m.refreshPorts();
        m.connect();
        QVERIFY(m.isConnected());
        const qsizetype start = qsizetype(m.logEntries().size());

        // "2A1B" comes while the first press's request is out: a good press and a byte, the
        // same misbehaving server again, and a byte behind that press in the same buffer. All
        // are read at once; the presses are reported one after the other.
        QVERIFY(device.write("1"));
        QTRY_VERIFY_WITH_TIMEOUT(!server.requests().isEmpty(), 10000);
        QVERIFY(device.write("2A1B"));

        QList<LogLine> outcomes{outcome, {red1Line, LogEntryType::apiResponse}, outcome};
        if (resent)
            outcomes << LogLine{QStringLiteral("-> Sent again on a new connection: the server had "
                                               "closed the kept one without answering"),
                                LogEntryType::info};
        QTRY_COMPARE_WITH_TIMEOUT(qsizetype(m.logEntries().size()), start + 5 + outcomes.size(),
                                  20000);
        settle();
        QList<LogLine> bytes, reports;
        qsizetype presses = 0;
        qsizetype ended = 0;
        for (auto it = m.logEntries().begin() + start; it != m.logEntries().end(); ++it) {
            const LogLine line{it->message, it->type};
            if (it->message.startsWith(u"-> ")) {
                reports << line;
                // A press's outcome comes after the press itself.
                ended += it->message.startsWith(u"-> Sent again") ? 0 : 1;
                QVERIFY(ended <= presses);
            } else {
                bytes << line;
                presses += it->message == received('1') || it->message == received('2');
            }
        }
        QList<LogLine> expectedBytes;
        for (const char c : QByteArray("12A1B"))
            expectedBytes << LogLine{received(uchar(c)), LogEntryType::data};
        QCOMPARE(bytes, expectedBytes);
        QCOMPARE(reports, outcomes);
        QVERIFY(m.isConnected());
        QVERIFY(!m.isReconnecting());
        QCOMPARE(readThreadCount(), 1);

        // The server saw the presses in order: "1", "2" once, then "1" again (twice if resent).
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
        QCOMPARE(ones, resent ? 3 : 2);
        QVERIFY(!server.requestsOverlap());
    }
};

QTEST_GUILESS_MAIN(BadServersTest)
#include "test_bad_servers.moc"

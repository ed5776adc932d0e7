// Presses from a pseudo-terminal device through the read loop to the server and the speaker.
#include "manager/SerialPortManager.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"

#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

// Builds a manager whose port list holds nothing but the pseudo-terminal, so real ports on the
// machine play no part. The ports are refreshed before connect() so that there is one to connect
// to, and sound is off unless a test turns it on. The lambda keeps its own copy of the path.
// Callers declare the device before the manager, so the manager is destroyed first.
std::unique_ptr<SerialPortManager> connectedManager(const PtyDevice& device,
                                                    const QString& prefix) {
    SerialPortManager::Options options;
    options.portSource = [path = device.slavePath()] { return QStringList{path}; };
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(false);
    m->setUrlPrefix(prefix);
    m->refreshPorts();
    m->connect();
    return m;
}

} // namespace

// A test writes bytes as the device and then compares the log with what reached the server or the
// speaker. Connecting may already have logged entries, so the tests that compare several lines
// note the log's size first and look only at what follows.
class PressReactionsTest : public QObject {
    Q_OBJECT
public:
    // Qt Multimedia picks its audio server once, so the private one must be up before it.
    static inline std::unique_ptr<PulseAudioServer> pulse;
    // Qt Test calls initMain() before it creates the application object, earlier than
    // initTestCase() would run.
    static void initMain() { pulse = std::make_unique<PulseAudioServer>(); }

private slots:
    void pressPlaysTheSoundOnlyWhileSwitchedOn_data() {
        QTest::addColumn<bool>("soundOn");
        QTest::newRow("on") << true;
        QTest::newRow("off") << false;
    }
    void pressPlaysTheSoundOnlyWhileSwitchedOn() {
        QFETCH(bool, soundOn);
        if (!pulse->isRunning())
            QSKIP(qPrintable(pulse->failure()));
        PtyDevice device;
        auto m = connectedManager(device, QString());
        m->setMakeApiRequest(false);
        m->setPlaySoundLocally(soundOn);
        // The press is made while the recording runs. A QVERIFY that fails inside the lambda
        // leaves only the lambda, not the test.
        const auto samples = pulse->record(1000ms, [&] { QVERIFY(device.write("1")); });
        // Without this check, the row with the sound off could pass on a recording that caught
        // nothing.
        QVERIFY(samples.size() > PulseAudioServer::rate / 2); // the recording ran
        // Shows in both rows that the press arrived, so silence cannot be put down to a lost byte.
        QCOMPARE(m->logEntries().back().message, QStringLiteral("Received: '1' (0x31)"));
        if (soundOn)
            QVERIFY2(PulseAudioServer::rms(samples) > 100, "the press was not heard");
        else
            QVERIFY2(PulseAudioServer::rms(samples) < 1, "a press was heard with the sound off");
    }

    void pressesAreReportedOneAtATimeInOrder() {
        HttpTestServer server;
        // The delay leaves 300 ms in which a loop that did not wait for the answer would take up
        // the second byte and spoil the order below.
        server.queueResponse({.body = R"({"player":"Blue","clientsNotified":3})", .delay = 300ms});
        server.setDefaultResponse({.body = R"({"player":"Red","clientsNotified":1})"});
        PtyDevice device;
        auto m = connectedManager(device, server.origin());
        QVERIFY(m->isConnected());
        const qsizetype start = qsizetype(m->logEntries().size());

        QVERIFY(device.write("12"));
        // Two presses make four lines, each press its receipt and its answer.
        QTRY_COMPARE(logMessages(*m, start).size(), 4);
        // The second byte is handled only once the first press's answer is in the log.
        QCOMPARE(logMessages(*m, start),
                 (QStringList{QStringLiteral("Received: '1' (0x31)"),
                              QStringLiteral("-> Server notified: player Blue (3 SSE clients)"),
                              QStringLiteral("Received: '2' (0x32)"),
                              QStringLiteral("-> Server notified: player Red (1 SSE clients)")}));
        QCOMPARE(m->logEntries()[start + 1].type, LogEntryType::apiResponse);
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[0].target, QByteArray("/api/v1/usbserial/1"));
        QCOMPARE(server.requests()[1].target, QByteArray("/api/v1/usbserial/2"));
        QVERIFY(!server.requestsOverlap());
        // Stricter than the absence of overlap: the second request arrives no earlier than the
        // moment the first was answered.
        QVERIFY(server.requests()[1].receivedAtNs >= server.requests()[0].answeredAtNs);
    }

    void prefixAsTyped_data() {
        QTest::addColumn<QString>("prefix"); // {origin}: the test server
        QTest::addColumn<QByteArrayList>("targets");
        QTest::addColumn<QString>("line");
        // Exactly one slash must stand before api. ServerNotifier::notificationUrl joins the
        // prefix as it is and would give "//api/v1/usbserial/1", so the manager has to tidy the
        // text before it gets there.
        QTest::newRow("white space and a trailing slash")
            << " {origin}/ " << QByteArrayList{"/api/v1/usbserial/1"}
            << "-> Server notified: player Blue (3 SSE clients)";
        // A query would swallow the request's path; the 200 page it got came back silent.
        QTest::newRow("query") << "{origin}?room=1" << QByteArrayList{}
                               << "Invalid URL: {origin}?room=1/api/v1/usbserial/1";
    }
    // What the field holds goes through the check on its way to the request.
    void prefixAsTyped() {
        QFETCH(QString, prefix);
        QFETCH(QByteArrayList, targets);
        QFETCH(QString, line);
        HttpTestServer server;
        server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":3})"});
        PtyDevice device;
        // replace() changes prefix in place, so the comparison with urlPrefix() below sees the
        // expanded text, spaces and slash included. The origin is filled in here because the
        // server exists only once the test runs.
        auto m = connectedManager(device, prefix.replace("{origin}", server.origin()));
        QVERIFY(m->isConnected());
        QCOMPARE(m->urlPrefix(), prefix); // kept as typed
        const qsizetype start = qsizetype(m->logEntries().size());

        QVERIFY(device.write("1"));
        QTRY_COMPARE(logMessages(*m, start).size(), 2);
        QCOMPARE(logMessages(*m, start).last(), line.replace("{origin}", server.origin()));
        QByteArrayList seen;
        for (const HttpTestServer::Request& request : server.requests())
            seen << request.target;
        // For the query row this list must be empty: the URL is refused before anything is sent.
        QCOMPARE(seen, targets);
    }

    void disconnectCancelsTheRequestInFlight() {
        HttpTestServer server;
        server.setDefaultResponse({.mode = HttpTestServer::Response::Mode::neverAnswer});
        PtyDevice device;
        auto m = connectedManager(device, server.origin());
        const qsizetype start = qsizetype(m->logEntries().size());

        // The second press waits behind the first in the same buffer.
        QVERIFY(device.write("12"));
        // Waits until the first request is really in flight, so that disconnect() has something to
        // cancel.
        QTRY_COMPARE(server.requests().size(), 1);
        m->disconnect();
        // Compared without waiting, so the cancelled request must be reported before disconnect()
        // returns, and ahead of the line about the disconnection.
        QCOMPARE(logMessages(*m, start),
                 (QStringList{QStringLiteral("Received: '1' (0x31)"),
                              QStringLiteral("-> Fetch failed: Operation canceled"),
                              QStringLiteral("Disconnected by user")}));
        QCOMPARE(m->logEntries()[start + 1].type, LogEntryType::error);
        // The loop finishes the bytes it already read, but sends nothing more, and ends.
        QTRY_COMPARE(readThreadCount(), 0);
        QVERIFY(!device.slaveHeldOpen());
        // Skips the three lines already compared. The second press is still logged and reported as
        // cancelled, yet the request count below stays at one.
        QCOMPARE(logMessages(*m, start).mid(3),
                 (QStringList{QStringLiteral("Received: '2' (0x32)"),
                              QStringLiteral("-> Fetch failed: Operation canceled")}));
        QCOMPARE(server.requests().size(), 1);
        // A disconnection the user asked for must not start the search for a lost device.
        QVERIFY(!m->isReconnecting());
    }
};

QTEST_GUILESS_MAIN(PressReactionsTest)
#include "test_press_reactions.moc"

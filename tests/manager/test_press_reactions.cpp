// Presses from a pseudo-terminal device through the read loop to the server and the speaker:
// a press never waits for the server or for the main thread, the server hears presses in press
// order, each press has exactly one outcome, and only Disconnect cancels what is not yet
// reported.
#include "base/PressOutcome.h"
#include "manager/PressRecord.h"
#include "manager/SerialPortManager.h"
#include "reactions/ServerNotifier.h"
#include "support/Csv.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"
#include "support/ThreadProbes.h"
#include "support/ThreadedHttpServer.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>

#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Response = HttpTestServer::Response;

namespace {

const QString canceledUnsent =
    QStringLiteral("-> Fetch failed: Operation canceled before the press was sent");
const QString canceledSent = QStringLiteral(
    "-> Fetch failed: Operation canceled after the press was sent: the server may have it");
const QString timedOut = QStringLiteral("-> Fetch failed: The request timed out.");

// Reconnection waits long enough that it never picks up another test's pseudo-terminal, which
// may take the number of one that was unplugged.
std::unique_ptr<SerialPortManager> connectedManager(const PtyDevice& device, const QString& prefix,
                                                    bool sound = false,
                                                    SerialPortManager::Options options = {}) {
    options.portSource = [path = device.slavePath()] { return QStringList{path}; };
    options.reconnectInterval = std::chrono::hours(1);
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(sound);
    m->setUrlPrefix(prefix);
    m->refreshPorts();
    m->connect();
    return m;
}

QString notifiedLine(const QString& player) {
    return QStringLiteral("-> Server notified: player %1 (1 SSE clients)").arg(player);
}
QByteArray answer(const QString& player) {
    return QStringLiteral(R"({"player":"%1","clientsNotified":1})").arg(player).toUtf8();
}

bool answered(const HttpTestServer& server, int request) {
    return server.requests().size() > request && server.requests()[request].answeredAtNs >= 0;
}

} // namespace

Q_DECLARE_METATYPE(HttpTestServer::Transport)

class PressReactionsTest : public QObject {
    Q_OBJECT
public:
    // The sound finds its audio server once, so the private one must be up before it.
    static inline std::unique_ptr<PulseAudioServer> pulse;
    static void initMain() { pulse = std::make_unique<PulseAudioServer>(); }

private:
    // Presses "1", "2", "1" 5 ms apart, twice (the first round sets up what the second may
    // reuse), and checks that the press record holds their read times. `miss` says where a read
    // time strayed from its write's gap by more than the slack.
    static void pressFiveMsApart(HttpTestServer& server, const QString& outcome, QString* miss) {
        QTemporaryDir recordDir;
        SerialPortManager::Options options;
        options.pressRecordDirectory = recordDir.path();
        options.certificateAuthorities = HttpTestServer::testAuthority();
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), false, options);
        QList<PressEvent> read;
        int settled = 0;
        QObject::connect(m.get(), &SerialPortManager::pressRead,
                         [&](const PressEvent& press) { read << press; });
        QObject::connect(m.get(), &SerialPortManager::pressSettled,
                         [&](const NotificationOutcome& ended) {
                             ++settled;
                             QCOMPARE(ended.lines.first().message, outcome);
                         });
        for (int round = 0; round < 2; ++round) {
            const qsizetype first = read.size();
            std::vector<qint64> written;
            std::thread writer([&] {
                auto next = std::chrono::steady_clock::now();
                for (const char* c : {"1", "2", "1"}) {
                    std::this_thread::sleep_until(next);
                    written.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
                    device.write(c);
                    next += 5ms;
                }
            });
            writer.join();
            QTRY_COMPARE_WITH_TIMEOUT(settled, int(first) + 3, 20000);
            // Slower builds (sanitizers) may take longer to wake for a byte, never 10 ms.
            const qint64 slack = TAPWARDEN_SANITIZED ? 8'000'000 : 2'000'000;
            for (qsizetype i = 1; i < 3 && miss->isEmpty(); ++i) {
                const qint64 gap = read[first + i].readAtNs - read[first + i - 1].readAtNs;
                const qint64 writtenGap = written[size_t(i)] - written[size_t(i - 1)];
                if (std::abs(gap - writtenGap) > slack)
                    *miss = QStringLiteral("round %1, press %2: read %3 us after the one before, "
                                           "written %4 us after")
                                .arg(round)
                                .arg(i)
                                .arg(gap / 1000)
                                .arg(writtenGap / 1000);
            }
        }
        // The record holds those read times, to the millisecond.
        QFile file(recordDir.filePath(PressRecord::fileName(QDate::currentDate())));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList rows = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
        rows.removeAll(QString());
        QCOMPARE(rows.size(), 1 + read.size());
        for (qsizetype i = 0; i < read.size(); ++i)
            QCOMPARE(QDateTime::fromString(rows[i + 1].section(u',', 0, 0), Qt::ISODateWithMs),
                     QDateTime::fromMSecsSinceEpoch(read[i].readAt.toMSecsSinceEpoch()));
    }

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
        auto m = connectedManager(device, QString(), soundOn);
        m->setMakeApiRequest(false);
        const auto samples = pulse->record(1000ms, [&] { QVERIFY(device.write("1")); });
        QVERIFY(samples.size() > PulseAudioServer::rate / 2); // the recording ran
        QCOMPARE(m->logEntries().back().message, QStringLiteral("Received: '1' (0x31)"));
        if (soundOn)
            QVERIFY2(PulseAudioServer::rms(samples) > 100, "the press was not heard");
        else
            QVERIFY2(PulseAudioServer::rms(samples) < 1, "a press was heard with the sound off");
    }

    // While the server sits on the first press, the second is read, logged and heard at once;
    // its request waits its turn.
    void aSecondPressIsNotHeldByAnUnansweredOne() {
        if (!pulse->isRunning())
            QSKIP(qPrintable(pulse->failure()));
        HttpTestServer server;
        server.queueResponse({.mode = Response::Mode::neverAnswer});
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), true);
        const qsizetype start = qsizetype(m->logEntries().size());
        QVERIFY(device.write("1"));
        QTRY_COMPARE(server.requests().size(), 1);
        QTest::qWait(800); // the first chime has ended

        const auto samples = pulse->record(1000ms, [&] { QVERIFY(device.write("2")); });
        QVERIFY2(PulseAudioServer::rms(samples) > 100, "the second press was not heard");
        QCOMPARE(logMessages(*m, start), (QStringList{received('1'), received('2')}));
        QCOMPARE(server.requests().size(), 1);
        QVERIFY(!answered(server, 0));
    }

    void prefixAsTyped_data() {
        QTest::addColumn<QString>("prefix"); // {origin}: the test server
        QTest::addColumn<QByteArrayList>("targets");
        QTest::addColumn<QString>("line");
        QTest::newRow("white space and a trailing slash")
            << " {origin}/ " << QByteArrayList{"/api/v1/usbserial/1"}
            << "-> Server notified: player Blue (3 SSE clients)";
        // A query would swallow the request's path; the 200 page it got came back silent.
        QTest::newRow("query") << "{origin}?room=1" << QByteArrayList{}
                               << "Invalid URL: {origin}?room=1/api/v1/usbserial/1";
        // From a settings file, say: the line and the row stay one line, plain.
        QTest::newRow("a line break") << "{origin}\n\x1b[2J" << QByteArrayList{}
                                      << "Invalid URL: {origin}\\x0a\\x1b[2J/api/v1/usbserial/1";
    }
    // What the field holds goes through the check on its way to the request.
    void prefixAsTyped() {
        QFETCH(QString, prefix);
        QFETCH(QByteArrayList, targets);
        QFETCH(QString, line);
        HttpTestServer server;
        server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":3})"});
        PtyDevice device;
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
        QCOMPARE(seen, targets);
    }

    // A "2" read while a request is out, then the box is unplugged: the unplug is noticed at
    // once, and the "2" is still heard, logged and reported, after the first press.
    void aPressBeforeAnUnplugIsStillReported() {
        if (!pulse->isRunning())
            QSKIP(qPrintable(pulse->failure()));
        HttpTestServer server;
        server.queueResponse({.body = answer("Blue"), .delay = 1500ms});
        server.setDefaultResponse({.body = answer("Red")});
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), true);
        const qsizetype start = qsizetype(m->logEntries().size());
        QVERIFY(device.write("1"));
        QTRY_COMPARE(server.requests().size(), 1);
        QTest::qWait(800); // the first chime has ended

        const auto samples = pulse->record(600ms, [&] {
            QVERIFY(device.write("2"));
            QTRY_COMPARE(m->logEntries().back().message, received('2'));
            device.unplug();
            QTRY_VERIFY(m->isReconnecting());
            // Noticed while the first request is still out.
            QVERIFY(!answered(server, 0));
        });
        QVERIFY2(PulseAudioServer::rms(samples) > 100, "the press before the unplug was not heard");

        QTRY_COMPARE_WITH_TIMEOUT(outcomeLines(logMessages(*m, start)).size(), 2, 10000);
        QStringList lines = logMessages(*m, start);
        // A read that races the hang-up fails rather than reading the end.
        lines.removeOne(QStringLiteral("Read error: Input/output error"));
        QCOMPARE(otherLines(lines),
                 (QStringList{received('1'), received('2'), QStringLiteral("Port disconnected"),
                              QStringLiteral("Auto-reconnect started (every 500ms)...")}));
        QCOMPARE(outcomeLines(lines), (QStringList{notifiedLine("Blue"), notifiedLine("Red")}));
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[1].target, QByteArray("/api/v1/usbserial/2"));
        QVERIFY(!server.requestsOverlap());
    }

    // Twenty presses in one go against a slow server: every press is logged at once, the
    // server hears them one at a time in press order, and each gets one outcome line, in order.
    void pressesAgainstASlowServerKeepTheirOrder() {
        HttpTestServer server;
        const QByteArray presses = "12121212121212121212";
        for (int i = 0; i < presses.size(); ++i)
            server.queueResponse(
                {.body = answer(QStringLiteral("P%1").arg(i)), .delay = i == 0 ? 300ms : 20ms});
        PtyDevice device;
        auto m = connectedManager(device, server.origin());
        const qsizetype start = qsizetype(m->logEntries().size());

        QVERIFY(device.write(presses + "\r\n"));
        QTRY_COMPARE(otherLines(logMessages(*m, start)).size(), presses.size());
        QVERIFY(!answered(server, 0)); // all read while the first was still out
        QTRY_COMPARE_WITH_TIMEOUT(outcomeLines(logMessages(*m, start)).size(), presses.size(),
                                  20000);
        QTest::qWait(100);

        QStringList pressLines, outcomes;
        for (int i = 0; i < presses.size(); ++i) {
            pressLines << received(uchar(presses[i]));
            outcomes << notifiedLine(QStringLiteral("P%1").arg(i));
        }
        const QStringList lines = logMessages(*m, start);
        QCOMPARE(otherLines(lines), pressLines);
        QCOMPARE(outcomeLines(lines), outcomes);
        QCOMPARE(server.requests().size(), presses.size());
        for (int i = 0; i < presses.size(); ++i)
            QCOMPARE(server.requests()[i].target, QByteArray("/api/v1/usbserial/") + presses.at(i));
        QVERIFY(!server.requestsOverlap());
    }

    // What a board of presses builds on: each press announced as its line is logged, with its
    // button and read time, and again, in press order, once it has ended, with the player.
    void pressesAreAnnouncedReadAndSettled() {
        HttpTestServer server;
        server.queueResponse({.body = answer(QStringLiteral("Red")), .delay = 100ms});
        server.queueResponse({.body = answer(QStringLiteral("Blue"))});
        PtyDevice device;
        auto m = connectedManager(device, server.origin());
        QList<PressEvent> read;
        QStringList settled;
        QObject::connect(m.get(), &SerialPortManager::pressRead, m.get(),
                         [&](const PressEvent& press) {
                             // Its own line is in the log already.
                             QCOMPARE(m->logEntries().back().message,
                                      received(uchar(press.button.at(0).unicode())));
                             read << press;
                         });
        QObject::connect(m.get(), &SerialPortManager::pressSettled, m.get(),
                         [&](const NotificationOutcome& outcome) {
                             settled << QString::number(outcome.press.id) + u' ' + outcome.player;
                         });

        QVERIFY(device.write("1"));
        QTest::qWait(20);
        QVERIFY(device.write("A2"));
        QTRY_COMPARE(settled.size(), 2);
        QCOMPARE(read.size(), 2);
        QCOMPARE(read[0].button, QStringLiteral("1"));
        QCOMPARE(read[1].button, QStringLiteral("2"));
        QCOMPARE(read[1].sequence, read[0].sequence + 1);
        QVERIFY(read[1].readAtNs - read[0].readAtNs >= 15'000'000);
        QVERIFY(read[0].readAt.isValid() && read[0].readAt <= read[1].readAt);
        QCOMPARE(settled,
                 (QStringList{QString::number(read[0].sequence) + QStringLiteral(" Red"),
                              QString::number(read[1].sequence) + QStringLiteral(" Blue")}));

        // With requests off a press still ends, at once, with no player.
        m->setMakeApiRequest(false);
        QVERIFY(device.write("1"));
        QTRY_COMPARE(settled.size(), 3);
        QCOMPARE(settled.last(), QString::number(read[1].sequence + 1) + u' ');
    }

    // Disconnect with presses waiting: each ends with its one cancellation line, logged before
    // "Disconnected by user", and none of them reaches the server afterwards.
    void disconnectCancelsWhatIsWaiting() {
        HttpTestServer server;
        server.setDefaultResponse({.mode = Response::Mode::neverAnswer});
        PtyDevice device;
        auto m = connectedManager(device, server.origin());
        const qsizetype start = qsizetype(m->logEntries().size());

        QVERIFY(device.write("1"));
        QTRY_COMPARE(server.requests().size(), 1);
        QVERIFY(device.write("21"));
        QTRY_COMPARE(logMessages(*m, start).size(), 3);
        m->disconnect();
        // The server has the first, and may act on it; the others it never saw.
        QCOMPARE(logMessages(*m, start), (QStringList{received('1'), received('2'), received('1'),
                                                      canceledSent, canceledUnsent, canceledUnsent,
                                                      QStringLiteral("Disconnected by user")}));
        QTRY_COMPARE(readThreadCount(), 0);
        QVERIFY(!device.slaveHeldOpen());
        QTRY_VERIFY(server.requests().first().closedByClient);
        QTest::qWait(100);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(logMessages(*m, start).size(), 7);
        QVERIFY(!m->isReconnecting());
    }

    // The main thread is stalled (here by the test itself): a press reaches the server all the
    // same, long before the main thread is free again.
    void aStalledMainThreadDoesNotHoldAPress() {
        ThreadedHttpServer server;
        PtyDevice device;
        auto m = connectedManager(device, server.origin());
        QVERIFY(device.write("1")); // the connection is made and kept
        QTRY_COMPARE(server.arrivalCount(), size_t(1));

        QVERIFY(device.write("2"));
        QThread::msleep(300);
        const auto stallEnd = ThreadedHttpServer::Clock::now();
        QCOMPARE(server.arrivalCount(), size_t(2));
        QVERIFY(server.arrivals()[1].at < stallEnd);
        QCOMPARE(server.arrivals()[1].target, QByteArray("/api/v1/usbserial/2"));
        QTRY_COMPARE(m->logEntries().back().message,
                     QStringLiteral("-> Server notified: player Blue (3 SSE clients)"));
    }

    // Presses 5 ms apart while the server costs time (a TLS handshake, one that fails, a 1 MiB
    // answer to read): each is stamped when it was read, so the record's times keep the gaps
    // the presses were written with.
    void readTimesKeepTheirGaps_data() {
        QTest::addColumn<HttpTestServer::Transport>("transport");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("outcome"); // how each press ends
        const QByteArray blue = answer("Blue");
        QTest::newRow("https") << HttpTestServer::Transport::trustedTls << blue
                               << notifiedLine("Blue");
        QTest::newRow("TLS handshake fails")
            << HttpTestServer::Transport::untrustedTls << blue
            << "-> Fetch failed: The server's certificate is not trusted (SSL certificate problem: "
               "self-signed certificate)";
        QTest::newRow("1 MiB answer")
            << HttpTestServer::Transport::plain
            << blue + QByteArray(ServerNotifier::maxBodySize - blue.size(), ' ')
            << notifiedLine("Blue");
    }
    void readTimesKeepTheirGaps() {
        QFETCH(HttpTestServer::Transport, transport);
        QFETCH(QByteArray, body);
        QFETCH(QString, outcome);
        HttpTestServer server(transport);
        server.setDefaultResponse({.body = body});
        // A machine shared with other work holds up a thread now and then; a lock held across
        // the server's work would hold up every try. So a try that misses is made again from the
        // start (a new manager: a new connection, its certificates loaded again).
        QStringList misses;
        for (int attempt = 0; attempt < 5; ++attempt) {
            QString miss;
            pressFiveMsApart(server, outcome, &miss);
            if (QTest::currentTestFailed() || miss.isEmpty())
                return;
            misses << miss;
        }
        QFAIL(qPrintable(misses.join(QStringLiteral("; "))));
    }

    // A stuck button: "1" as fast as the device takes it, requests off. The read loop keeps up
    // with the device, and every press ends, once and in order, and is told in the log: the
    // first alone, its repeats together with their count, and, where the window falls far
    // behind, counted with the lines not shown.
    void aStuckButtonKeepsUp() {
        QTemporaryDir recordDir;
        SerialPortManager::Options options;
        options.pressRecordDirectory = recordDir.path();
        PtyDevice device;
        auto m = connectedManager(device, QString(), false, options);
        m->setMakeApiRequest(false);
        quint64 next = 0;
        quint64 total = 0;
        bool inOrder = true;
        QObject::connect(m.get(), &SerialPortManager::pressSettled,
                         [&](const NotificationOutcome& outcome) {
                             inOrder = inOrder && (next == 0 || outcome.press.id == next);
                             next = outcome.press.id + outcome.presses;
                             total += outcome.presses;
                         });
        quint64 told = 0;
        const QRegularExpression together(
            QStringLiteral("^Received: '1' \\(0x31\\) (\\d+) times in "));
        const QRegularExpression notShown(
            QStringLiteral("^\\d+ lines not shown: .* \\((\\d+) of them presses\\)$"));
        QObject::connect(m.get(), &SerialPortManager::logEntryAppended, [&] {
            const QString& line = m->logEntries().back().message;
            if (line == received('1'))
                ++told;
            else if (const auto match = together.match(line); match.hasMatch())
                told += match.captured(1).toULongLong();
            else if (const auto match = notShown.match(line); match.hasMatch())
                told += match.captured(1).toULongLong();
        });
        const quint64 presses = 400'000;
        std::atomic<bool> done{false};
        std::atomic<qint64> tookMs{0};
        std::thread writer([&] {
            const auto start = std::chrono::steady_clock::now();
            const QByteArray chunk(4000, '1');
            for (quint64 sent = 0; sent < presses; sent += quint64(chunk.size()))
                device.write(chunk);
            tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 60000);
        writer.join();
        QTRY_COMPARE_WITH_TIMEOUT(total, presses, 60000);
        QVERIFY(inOrder);
        QTRY_COMPARE(told, presses);
        // The device is not held up: a pseudo-terminal takes only a few KiB ahead of its reader.
        // A read loop held back by the window would take minutes.
        QVERIFY2(tookMs < (TAPWARDEN_SANITIZED ? 30000 : 10000),
                 qPrintable(QString::number(tookMs)));
    }

    // Quitting while the button is stuck: every press the read loop took from the device has its
    // row in the record, also those it had counted but not yet handed in, and those it read as
    // the manager went. What it never read is still in the device.
    void quittingInAFloodRecordsEveryPressRead_data() {
        QTest::addColumn<bool>("requests");
        QTest::newRow("requests off") << false;
        QTest::newRow("requests on") << true;
    }
    void quittingInAFloodRecordsEveryPressRead() {
        QFETCH(bool, requests);
        HttpTestServer server;
        server.setDefaultResponse({.body = answer("Blue")});
        QTemporaryDir recordDir;
        SerialPortManager::Options options;
        options.pressRecordDirectory = recordDir.path();
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), false, options);
        m->setMakeApiRequest(requests);
        // Quit once the loop is well behind the device (counting presses), or, in a slower build
        // that never gets there, once it has read a good many.
        bool flooded = false;
        QObject::connect(m.get(), &SerialPortManager::logEntryAppended, [&] {
            flooded =
                flooded || m->logEntries().back().message.contains(QStringLiteral("not shown"));
        });
        qsizetype announced = 0;
        QObject::connect(m.get(), &SerialPortManager::pressRead, [&] { ++announced; });
        std::atomic<bool> stop{false};
        std::atomic<qsizetype> written{0};
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const QByteArray chunk(4000, '1');
            while (!stop && written < 2'000'000) {
                device.write(chunk);
                written += chunk.size();
            }
            done = true;
        });
        // Takes what nobody else has read from the device, until the writer has ended.
        const auto takeTheRest = [&]() -> qsizetype {
            const int slave = ::open(QFile::encodeName(device.slavePath()).constData(),
                                     O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (slave < 0)
                return -1;
            qsizetype taken = 0;
            for (;;) {
                char buffer[65536];
                const ssize_t n = ::read(slave, buffer, sizeof buffer);
                if (n > 0) {
                    taken += n;
                    continue;
                }
                if (done && device.unread() == 0)
                    break;
                pollfd p{slave, POLLIN, 0};
                ::poll(&p, 1, 10);
            }
            ::close(slave);
            return taken;
        };
        // Whatever happens, the writer ends.
        auto finishWriter = qScopeGuard([&] {
            stop = true;
            if (!done)
                takeTheRest();
            writer.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(flooded || announced >= 20'000, 60000);
        m.reset(); // quits, the writer still writing
        stop = true;
        const qsizetype left = takeTheRest();
        QVERIFY(left >= 0);
        QFile file(recordDir.filePath(PressRecord::fileName(QDate::currentDate())));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = parseCsv(QString::fromUtf8(file.readAll()));
        QVERIFY(rows.size() > 1);
        const qsizetype column = rows.first().indexOf(QStringLiteral("presses"));
        QVERIFY(column >= 0);
        qsizetype recorded = 0;
        for (qsizetype i = 1; i < rows.size(); ++i)
            recorded += rows[i].value(column).toLongLong();
        QCOMPARE(recorded, written - left);
    }

    // A line's time is when its byte was read, not when the main thread got to it.
    void timesAreTakenOnArrival() {
        PtyDevice device;
        auto m = connectedManager(device, QString());
        m->setMakeApiRequest(false);
        const qsizetype start = qsizetype(m->logEntries().size());
        const QDateTime written = QDateTime::currentDateTimeUtc();
        QVERIFY(device.write("A1"));
        QThread::msleep(300);
        const QDateTime stallEnd = QDateTime::currentDateTimeUtc();
        QTRY_COMPARE(logMessages(*m, start).size(), 2);
        for (qsizetype i = start; i < start + 2; ++i) {
            QVERIFY(m->logEntries()[i].timestamp >= written);
            QVERIFY(m->logEntries()[i].timestamp < stallEnd);
        }
    }

    // 300 presses against a server that never answers: more than may wait. Every press ends
    // in press order, in the log and in the record: the one in flight and those that waited
    // time out at their deadline, those beyond the queue are not sent, and nothing reaches the
    // server after its deadline. The 299 presses of "2" come at once, as from a held button:
    // the first is told as any press, its repeats together, a line and a row for those that
    // ended alike.
    void pressesPastTheirDeadlineAreNeverSent() {
        HttpTestServer server;
        server.setDefaultResponse({.mode = Response::Mode::neverAnswer});
        QTemporaryDir recordDir;
        SerialPortManager::Options options;
        options.transferTimeout = 1500ms;
        options.pressRecordDirectory = recordDir.path();
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), false, options);
        QList<quint64> settled;
        QStringList reports;
        QObject::connect(
            m.get(), &SerialPortManager::pressSettled, [&](const NotificationOutcome& outcome) {
                settled << outcome.press.id << outcome.presses;
                reports << outcome.lines.first().message;
                // Given up at its deadline, not a deadline later for each press
                // ahead of it.
                if (outcome.presses == 1)
                    QVERIFY(outcome.roundTripUs >= 1'500'000 && outcome.roundTripUs < 4'500'000);
            });
        // When each press was read, and when each request came, on the steady clock.
        QHash<quint64, qint64> readAt;
        QObject::connect(m.get(), &SerialPortManager::pressRead,
                         [&](const PressEvent& press) { readAt[press.sequence] = press.readAtNs; });
        QList<std::pair<QByteArray, qint64>> arrivals;
        QObject::connect(&server, &HttpTestServer::requestReceived, [&](int index) {
            arrivals.append({server.requests()[index].header("Idempotency-Key"),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count()});
        });
        const qsizetype start = qsizetype(m->logEntries().size());
        QVERIFY(device.write("1"));
        QTRY_COMPARE(server.requests().size(), 1);
        const int more = 299;
        QVERIFY(device.write(QByteArray(more, '2')));
        QTRY_COMPARE(readAt.size(), 1 + more);
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1 + int(ServerNotifier::maxWaiting) + 1, 20000);
        QTest::qWait(200);

        const int fit = 1 + int(ServerNotifier::maxWaiting);
        const QString tooMany =
            QStringLiteral("-> Fetch failed: Too many presses are waiting for the server");
        const QString overflow =
            tooMany + QStringLiteral(" (%1 presses, none sent)").arg(1 + more - fit);
        QCOMPARE(reports, QStringList(fit, timedOut) << overflow);
        QTRY_COMPARE(logMessages(*m, start).size(), 6);
        QCOMPARE(outcomeLines(logMessages(*m, start)), QStringList(2, timedOut));
        const QStringList others = otherLines(logMessages(*m, start));
        QCOMPARE(others.mid(0, 2), (QStringList{received('1'), received('2')}));
        const auto told = [&](const QString& line, int presses, const QString& outcome) {
            return line.startsWith(received('2') + QStringLiteral(" %1 times in ").arg(presses)) &&
                   line.endsWith(QStringLiteral(" s, a held or chattering button: ") + outcome);
        };
        QVERIFY2(told(others[2], fit - 2, timedOut), qPrintable(others[2]));
        QVERIFY2(told(others[3], 1 + more - fit, tooMany), qPrintable(others[3]));
        // In press order, each press once.
        quint64 next = settled.first();
        for (qsizetype i = 0; i < settled.size(); i += 2) {
            QCOMPARE(settled[i], next);
            next += settled[i + 1];
        }
        QCOMPARE(next - settled.first(), quint64(1 + more));
        // Each request went out before its press's deadline (the test sees it a little later).
        QVERIFY(!arrivals.isEmpty());
        for (const auto& [key, at] : arrivals) {
            const quint64 id = key.mid(key.lastIndexOf('-') + 1).toULongLong();
            QVERIFY(readAt.contains(id));
            QVERIFY2(at - readAt[id] < 1'600'000'000, key.constData());
        }

        QFile file(recordDir.filePath(PressRecord::fileName(QDate::currentDate())));
        const auto recordLines = [&] {
            file.close();
            QStringList lines;
            if (file.open(QIODevice::ReadOnly))
                lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
            lines.removeAll(QString());
            return lines;
        };
        QTRY_COMPARE(recordLines().size(), 1 + 4);
        const QStringList lines = recordLines();
        const QStringList first = lines[1].split(u',');
        QCOMPARE(first.value(3), QStringLiteral("failed"));
        QCOMPARE(first.value(10), QStringLiteral("1")); // the one the server got
        // The first "2", then its repeats that timed out, each row named by its first press,
        // with the presses it stands for.
        for (int i = 2; i <= 3; ++i) {
            const QStringList row = lines[i].split(u',');
            QCOMPARE(row.value(8), u'\'' + timedOut); // guarded: it starts with "-"
            QVERIFY(
                row.value(9).endsWith(u'-' + QString::number(settled.first() + quint64(i - 1))));
            QCOMPARE(row.value(11), QString::number(i == 2 ? 1 : fit - 2));
        }
        QCOMPARE(lines.last().section(u',', 8, 8), u'\'' + tooMany);
        QCOMPARE(
            lines.last().section(u',', -4, -4),
            QString::number(1 + more - fit)); // presses, before question, place, after_first_ms
    }

    // Presses of both buttons in turn, more than may wait, against a server that never answers:
    // those that do not fit end as runs, one for each button, and the record counts every press
    // once, under its own button.
    void anOverflowOfBothButtonsIsCountedUnderEach() {
        HttpTestServer server;
        server.setDefaultResponse({.mode = Response::Mode::neverAnswer});
        QTemporaryDir recordDir;
        SerialPortManager::Options options;
        options.transferTimeout = 1000ms;
        options.pressRecordDirectory = recordDir.path();
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), false, options);
        quint64 ended = 0;
        QObject::connect(m.get(), &SerialPortManager::pressSettled,
                         [&](const NotificationOutcome& outcome) { ended += outcome.presses; });
        QByteArray presses;
        for (int i = 0; i < 300; ++i)
            presses += "12";
        QVERIFY(device.write(presses));
        QTRY_COMPARE_WITH_TIMEOUT(ended, quint64(presses.size()), 20000);

        const QString path = recordDir.filePath(PressRecord::fileName(QDate::currentDate()));
        const auto rows = [&] {
            QFile file(path);
            return file.open(QIODevice::ReadOnly) ? parseCsv(QString::fromUtf8(file.readAll()))
                                                  : QList<QStringList>();
        };
        const auto counted = [&] {
            QHash<QString, quint64> presses;
            for (const QStringList& row : rows().mid(1))
                presses[row.value(2)] += row.value(11).toULongLong();
            return presses;
        };
        QTRY_COMPARE(counted().value(QStringLiteral("1")) + counted().value(QStringLiteral("2")),
                     quint64(presses.size()));
        QCOMPARE(counted().value(QStringLiteral("1")), quint64(300));
        QCOMPARE(counted().value(QStringLiteral("2")), quint64(300));
        // Those that did not fit: two runs, not one for every change of button.
        const QString tooMany =
            QStringLiteral("-> Fetch failed: Too many presses are waiting for the server");
        int runs = 0;
        for (const QStringList& row : rows().mid(1))
            runs += row.value(8).startsWith(u'\'' + tooMany) ? 1 : 0;
        QCOMPARE(runs, 2);
    }

    // More presses than may wait, against a server that never answers, and the host moves on to
    // the next question meanwhile: the record counts each press under the question it was
    // read in, however they end.
    void anOverflowIsCountedUnderEachQuestion() {
        HttpTestServer server;
        server.setDefaultResponse({.mode = Response::Mode::neverAnswer});
        QTemporaryDir recordDir;
        SerialPortManager::Options options;
        options.transferTimeout = 3000ms; // none ends before both questions' presses are in
        options.pressRecordDirectory = recordDir.path();
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), false, options);
        const quint64 question = m->question();
        quint64 read = 0;
        quint64 ended = 0;
        QObject::connect(m.get(), &SerialPortManager::pressRead, [&] { ++read; });
        QObject::connect(m.get(), &SerialPortManager::pressSettled,
                         [&](const NotificationOutcome& outcome) { ended += outcome.presses; });
        QVERIFY(device.write(QByteArray(300, '1')));
        QTRY_COMPARE(read, quint64(300));
        m->nextQuestion();
        QVERIFY(device.write(QByteArray(100, '1')));
        QTRY_COMPARE_WITH_TIMEOUT(ended, quint64(400), 20000);

        const QString path = recordDir.filePath(PressRecord::fileName(QDate::currentDate()));
        QHash<quint64, quint64> counted; // question: presses
        QTRY_VERIFY([&] {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            const QList<QStringList> rows = parseCsv(QString::fromUtf8(file.readAll()));
            if (rows.isEmpty())
                return false;
            const qsizetype questionColumn = rows.first().indexOf(QStringLiteral("question"));
            const qsizetype pressesColumn = rows.first().indexOf(QStringLiteral("presses"));
            counted.clear();
            quint64 all = 0;
            for (const QStringList& row : rows.mid(1)) {
                const quint64 presses = row.value(pressesColumn).toULongLong();
                counted[row.value(questionColumn).toULongLong()] += presses;
                all += presses;
            }
            return all == 400;
        }());
        QCOMPARE(counted.value(question), quint64(300));
        QCOMPARE(counted.value(question + 1), quint64(100));
    }

    // Both buttons held (each repeat of a button held back to be told together), more presses
    // than may wait, against a server that never answers: every press's "Received" line is
    // told, alone or in a held button's line with its count, under its own button.
    void everyHeldPressOfAnOverflowIsTold() {
        HttpTestServer server;
        server.setDefaultResponse({.mode = Response::Mode::neverAnswer});
        SerialPortManager::Options options;
        options.transferTimeout = 1000ms;
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), false, options);
        QHash<QChar, quint64> told;
        const QRegularExpression held(
            QStringLiteral("^Received: '(.)' \\(0x3.\\) (\\d+) times[ ,]"));
        QObject::connect(m.get(), &SerialPortManager::logEntryAppended, [&] {
            const QString& line = m->logEntries().back().message;
            for (const QChar button : {u'1', u'2'}) {
                if (line == received(button.toLatin1()))
                    ++told[button];
            }
            if (const QRegularExpressionMatch match = held.match(line); match.hasMatch())
                told[match.captured(1).at(0)] += match.captured(2).toULongLong();
        });
        quint64 ended = 0;
        QObject::connect(m.get(), &SerialPortManager::pressSettled,
                         [&](const NotificationOutcome& outcome) { ended += outcome.presses; });
        QByteArray presses;
        for (int i = 0; i < 100; ++i)
            presses += "1122";
        QVERIFY(device.write(presses));
        QTRY_COMPARE_WITH_TIMEOUT(ended, quint64(presses.size()), 20000);
        QTRY_COMPARE(told.value(u'1') + told.value(u'2'), quint64(presses.size()));
        QCOMPARE(told.value(u'1'), quint64(200));
        QCOMPARE(told.value(u'2'), quint64(200));
    }

    // A device that floods: the main thread still gets to its other work all along, and a
    // press amid the flood is logged and reported like any other.
    void aFloodLeavesTheMainThreadFree() {
        HttpTestServer server;
        server.setDefaultResponse({.body = answer("Blue")});
        PtyDevice device;
        auto m = connectedManager(device, server.origin());
        // The log keeps only the newest lines; these are what went into it.
        QStringList reports;
        bool pressLogged = false;
        QObject::connect(m.get(), &SerialPortManager::logEntryAppended, [&] {
            const QString& line = m->logEntries().back().message;
            if (line.startsWith(QStringLiteral("-> ")))
                reports << line;
            pressLogged = pressLogged || line == received('1');
        });
        const QByteArray junk(4096, 'x');
        std::atomic<bool> flooding{true};
        std::thread writer([&] {
            const auto end = std::chrono::steady_clock::now() + 1500ms;
            int rounds = 0;
            while (std::chrono::steady_clock::now() < end && device.write(junk))
                if (++rounds == 50)
                    device.write("1");
            flooding = false;
        });
        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(20);
        QTRY_VERIFY_WITH_TIMEOUT(!flooding, 20000);
        writer.join();
        tick.stop();
        // Without a turn of its own between the flood's lines it would not tick at all.
        QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
        QTRY_COMPARE(reports, QStringList{notifiedLine("Blue")});
        QVERIFY(pressLogged);
    }

    // The prefix is checked when it changes, and every press on a prefix that cannot work says
    // so, in its turn.
    void anUnusablePrefixSaysSoForEachPress() {
        PtyDevice device;
        auto m = connectedManager(device, QStringLiteral("localhost:3000"));
        const qsizetype start = qsizetype(m->logEntries().size());
        QVERIFY(device.write("12"));
        QTRY_COMPARE(logMessages(*m, start).size(), 4);
        QCOMPARE(outcomeLines(logMessages(*m, start)), QStringList());
        QCOMPARE(logMessages(*m, start),
                 (QStringList{received('1'),
                              QStringLiteral("Invalid URL: localhost:3000/api/v1/usbserial/1"),
                              received('2'),
                              QStringLiteral("Invalid URL: localhost:3000/api/v1/usbserial/2")}));
    }
};

QTEST_GUILESS_MAIN(PressReactionsTest)
#include "test_press_reactions.moc"

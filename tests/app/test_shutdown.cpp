// Quitting: the user closes the window while the box is connected, while it is sending, while
// it is being waited for after an unplug, while a press's notification is still unanswered, or
// after a press while the audio server has stopped answering.
// The application runs in a child process (this executable, started again with the child's
// arguments) set up as main() sets it up, so what is tested is the process ending on its own:
// no crash, no hang, exit status 0, and, checked inside the child before it exits, no read loop
// left behind and the device let go.
#include "app/ContentView.h"
#include "app/TapwardenApp.h"
#include "support/HttpTestServer.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"
#include "support/ThreadProbes.h"

#include <QApplication>
#include <QMap>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <QElapsedTimer>

#include <poll.h>

#include <cstdio>
#include <memory>

namespace {

constexpr char childFlag[] = "--shutdown-child";

const QString connected = QStringLiteral("connected");
const QString receiving = QStringLiteral("receiving");
const QString reconnecting = QStringLiteral("reconnecting");
const QString inFlight = QStringLiteral("notification in flight");
// The parent stops the audio server once this state is reached, then says so on the child's
// standard input; the child presses once more and quits.
const QString audioServerHung = QStringLiteral("audio server hung");

// The child's findings, one "key: value" line each on standard output.
void report(const QString& key, const QString& value) {
    std::printf("child %s: %s\n", qPrintable(key), qPrintable(value));
    std::fflush(stdout);
}

bool lastLineIs(const SerialPortManager& m, const QString& line) {
    return !m.logEntries().empty() && m.logEntries().back().message == line;
}

// Brings the window into `state` the way the user and the box would; false if it never gets
// there.
bool reach(const QString& state, ContentView& window, PtyDevice& device, HttpTestServer& server) {
    SerialPortManager& m = window.manager();
    if (!QTest::qWaitFor([&] { return lastLineIs(m, ContentView::readyMessage); }))
        return false;
    if (state == inFlight)
        m.setUrlPrefix(server.origin());
    m.setSelectedPort(device.slavePath());
    auto* connectButton = window.findChild<QPushButton*>(QStringLiteral("connectButton"));
    if (!connectButton)
        return false;
    connectButton->click();
    if (!m.isConnected())
        return false;

    if (state == connected) {
        // The read loop is up and waiting for the next byte.
        return device.write("A") && QTest::qWaitFor([&] {
                   return lastLineIs(m, QStringLiteral("Received: 'A' (0x41)"));
               }) &&
               readThreadCount() == 1;
    }
    if (state == receiving) {
        // Closed amid a run of bytes: the loop is handing lines over to the main thread. They
        // are more than a frame's lines, so the last of them may be counted, and told in a
        // line of their own.
        return device.write(QByteArray(4000, 'A')) && QTest::qWaitFor([&] {
                   return lastLineIs(m, QStringLiteral("Received: 'A' (0x41)")) ||
                          (!m.logEntries().empty() &&
                           m.logEntries().back().message.contains(QStringLiteral("not shown")));
               });
    }
    if (state == audioServerHung) {
        // A press heard while the server still answers: the output is open and has played.
        m.setMakeApiRequest(false);
        return device.write("1") && QTest::qWaitFor([&] {
                   return lastLineIs(m, QStringLiteral("Received: '1' (0x31)"));
               });
    }
    if (state == reconnecting) {
        device.unplug();
        return QTest::qWaitFor([&] {
            return m.isReconnecting() &&
                   lastLineIs(m, QStringLiteral("Auto-reconnect started (every 500ms)..."));
        });
    }
    // The first press waits for an answer that never comes; the second waits behind it.
    return device.write("12") && QTest::qWaitFor([&] {
               return server.requests().size() == 1 &&
                      lastLineIs(m, QStringLiteral("Received: '2' (0x32)"));
           });
}

// The application, as main() runs it, with the window driven into `state` and then closed.
// With `check`, the child looks inside itself once the window is gone and before it exits,
// since the end of the process would hide a loop still blocked or a device still held.
int runChild(int argc, char* argv[]) {
    const QString state = QString::fromLocal8Bit(argv[2]);
    const bool check = qstrcmp(argv[3], "check") == 0;

    QApplication application(argc, argv);
    PtyDevice device;
    HttpTestServer server;
    server.setDefaultResponse({.mode = HttpTestServer::Response::Mode::neverAnswer});
    int status = 0;
    {
        TapwardenApp tapwarden;
        ContentView* window = tapwarden.openWindow();
        QTimer::singleShot(0, window, [&] {
            if (reach(state, *window, device, server)) {
                report(QStringLiteral("reached"), state);
            } else {
                report(QStringLiteral("not reached"), state);
                status = 3;
            }
            if (state == audioServerHung && status == 0) {
                // The sound of this press goes to a server that never answers.
                const bool told = QTest::qWaitFor(
                    [] {
                        pollfd in{STDIN_FILENO, POLLIN, 0};
                        return ::poll(&in, 1, 0) > 0;
                    },
                    30000);
                SerialPortManager& m = window->manager();
                if (!told || !device.write("2") || !QTest::qWaitFor([&] {
                        return lastLineIs(m, QStringLiteral("Received: '2' (0x32)"));
                    }))
                    status = 4;
                report(QStringLiteral("closing"), QStringLiteral("now"));
            }
            // As the window's close button does; the last window closed ends the event loop.
            window->close();
        });
        application.exec();
    } // the window, if it is still there, goes with TapwardenApp, as at the end of main()

    if (check) {
        // The event loop runs on here, so that a loop waiting for a step of the main thread
        // could still end; one blocked on the device could not. (A joined thread also leaves
        // /proc only a moment after its last step.)
        const auto soundThreads = [] { return threadsNamed(QStringLiteral("tapwarden-sound")); };
        (void)QTest::qWaitFor([&] { return readThreadCount() == 0 && soundThreads() == 0; }, 10000);
        report(QStringLiteral("read loops"), QString::number(readThreadCount()));
        report(QStringLiteral("sound threads"), QString::number(soundThreads()));
        if (state != reconnecting) {
            report(QStringLiteral("descriptors on the device"),
                   QString::number(openDescriptorsOn(device.slavePath())));
            report(QStringLiteral("device held"),
                   device.slaveHeldOpen() ? QStringLiteral("yes") : QStringLiteral("no"));
        }
        if (state == inFlight) {
            // The unanswered request is dropped, and the press behind it never sent.
            const bool dropped = QTest::qWaitFor(
                [&] { return !server.requests().isEmpty() && server.requests()[0].closedByClient; },
                10000);
            report(QStringLiteral("request dropped"),
                   dropped ? QStringLiteral("yes") : QStringLiteral("no"));
            report(QStringLiteral("requests"), QString::number(server.requests().size()));
        }
    }
    return TapwardenApp::exitStatus(status); // as main() ends
}

} // namespace

class ShutdownTest : public QObject {
    Q_OBJECT
    // For the children that play their press into an audio server, as on a desktop; the others
    // have none, as on a headless machine, where the sound has nothing to open.
    std::unique_ptr<PulseAudioServer> m_pulse;

private slots:
    void initTestCase() { m_pulse = std::make_unique<PulseAudioServer>(); }

    void closingTheWindowEndsTheProcess_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("check");
        QTest::addColumn<bool>("audio");
        for (const QString& state : {connected, receiving, reconnecting, inFlight}) {
            QTest::addRow("%s, exit at once", qPrintable(state)) << state << false << false;
            QTest::addRow("%s, checked before exit", qPrintable(state)) << state << true << false;
        }
        // Only a press opens the sound output: closed while the chime plays.
        QTest::addRow("%s, audio, exit at once", qPrintable(inFlight)) << inFlight << false << true;
        QTest::addRow("%s, audio, checked before exit", qPrintable(inFlight))
            << inFlight << true << true;
    }
    void closingTheWindowEndsTheProcess() {
        QFETCH(QString, state);
        QFETCH(bool, check);
        QFETCH(bool, audio);
        if (audio && !m_pulse->isRunning())
            QSKIP(qPrintable(m_pulse->failure()));

        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("PULSE_SERVER"));
        if (audio)
            environment.insert(QStringLiteral("PULSE_SERVER"), m_pulse->address());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QLatin1String(childFlag), state,
                     check ? QStringLiteral("check") : QStringLiteral("exit")});
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        // Generous: a loaded two-core machine starts and ends a Qt program in well under this.
        const bool finished = child.waitForFinished(30000);
        if (!finished) {
            child.kill();
            child.waitForFinished();
        }
        const QString out = QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(child.readAllStandardError());
        const QString transcript =
            QStringLiteral("\n--- stdout\n") + out + QStringLiteral("--- stderr\n") + err;
        QVERIFY2(finished, qPrintable(QStringLiteral("no exit within 30 s") + transcript));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit,
                 qPrintable(QStringLiteral("crashed") + transcript));
        QVERIFY2(child.exitCode() == 0,
                 qPrintable(QStringLiteral("exit status %1").arg(child.exitCode()) + transcript));

        QMap<QString, QString> found;
        for (const QString& line : out.split(u'\n')) {
            if (!line.startsWith(QStringLiteral("child ")))
                continue;
            const qsizetype colon = line.indexOf(QStringLiteral(": "));
            found.insert(line.mid(6, colon - 6), line.mid(colon + 2));
        }
        QCOMPARE(found.value(QStringLiteral("reached")), state);
        if (audio) // the press did play
            QVERIFY2(!out.contains(QStringLiteral("Failed to load sound")), qPrintable(transcript));
        if (!check)
            return;
        // No read loop is left waiting on a device or on the main thread.
        QVERIFY2(found.value(QStringLiteral("read loops")) == QStringLiteral("0"),
                 qPrintable(transcript));
        QCOMPARE(found.value(QStringLiteral("sound threads")), QStringLiteral("0"));
        if (state != reconnecting) {
            QCOMPARE(found.value(QStringLiteral("descriptors on the device")), QStringLiteral("0"));
            QCOMPARE(found.value(QStringLiteral("device held")), QStringLiteral("no"));
        }
        if (state == inFlight) {
            QCOMPARE(found.value(QStringLiteral("request dropped")), QStringLiteral("yes"));
            QCOMPARE(found.value(QStringLiteral("requests")), QStringLiteral("1"));
        }
    }

    // A hung audio server holds the sound thread in the middle of a call; quitting must not wait
    // for it.
    void quittingWhileTheAudioServerHangs() {
        if (!m_pulse->isRunning())
            QSKIP(qPrintable(m_pulse->failure()));
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("PULSE_SERVER"), m_pulse->address());
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(),
                    {QLatin1String(childFlag), audioServerHung, QStringLiteral("exit")});
        QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
        QString out;
        const auto waitForLine = [&](const QString& line) {
            return QTest::qWaitFor(
                       [&] {
                           out += QString::fromLocal8Bit(child.readAllStandardOutput());
                           return out.contains(line) || child.state() == QProcess::NotRunning;
                       },
                       30000) &&
                   out.contains(line);
        };
        const bool reached = waitForLine("child reached: " + audioServerHung);

        m_pulse->pause();
        const auto resume = qScopeGuard([&] { m_pulse->resume(); });
        QElapsedTimer sinceClose;
        bool closing = false;
        if (reached) {
            child.write("go\n");
            closing = waitForLine(QStringLiteral("child closing: now"));
            sinceClose.start();
        }
        // waitForFinished() says false for a child that has already gone.
        const bool finished = child.state() == QProcess::NotRunning || child.waitForFinished(30000);
        const qint64 quitMs = sinceClose.isValid() ? sinceClose.elapsed() : -1;
        if (!finished) {
            child.kill();
            child.waitForFinished();
        }
        m_pulse->resume();
        out += QString::fromLocal8Bit(child.readAllStandardOutput());
        const QString transcript = QStringLiteral("\n--- stdout\n") + out +
                                   QStringLiteral("--- stderr\n") +
                                   QString::fromLocal8Bit(child.readAllStandardError());
        QVERIFY2(reached && closing, qPrintable(transcript));
        QVERIFY2(finished, qPrintable(QStringLiteral("no exit within 30 s") + transcript));
        qInfo("quit %lld ms after the window was closed", quitMs);
        QVERIFY2(quitMs < 2000,
                 qPrintable(QStringLiteral("quit took %1 ms").arg(quitMs) + transcript));
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(QStringLiteral("exit status %1").arg(child.exitCode()) + transcript));
    }
};

int main(int argc, char* argv[]) {
    if (argc == 4 && qstrcmp(argv[1], childFlag) == 0)
        return runChild(argc, argv);
    QCoreApplication application(argc, argv);
    ShutdownTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_shutdown.moc"

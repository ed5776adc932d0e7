// Quitting by a signal, as systemd, a closed terminal or Ctrl+C does: the program with a window
// and without, each with presses still out, ends as Ctrl+Q ends it: the presses cancelled and
// recorded, exit status 0.
#include "app/QuitSignals.h"
#include "manager/PressRecord.h"
#include "support/Csv.h"
#include "support/HttpTestServer.h"
#include "support/ProgramEnvironment.h"
#include "support/PtyDevice.h"
#include "support/ThreadProbes.h"

#include <QDate>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int startTimeoutMs = 30000; // a sanitized build on a loaded machine starts slowly

} // namespace

class QuitSignalsTest : public QObject {
    Q_OBJECT
private slots:
    void presssesOutAreRecorded_data() {
        QTest::addColumn<bool>("window");
        QTest::addColumn<int>("stopSignal");
        for (const bool window : {true, false}) {
            for (const auto& [name, number] :
                 {std::pair{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}})
                QTest::addRow("%s, %s", window ? "window" : "headless", name) << window << number;
        }
    }
    void presssesOutAreRecorded() {
        QFETCH(bool, window);
        QFETCH(int, stopSignal);
        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.mode = HttpTestServer::Response::Mode::neverAnswer});
        QTemporaryDir home;
        QVERIFY(home.isValid());

        QProcess run;
        run.setProcessEnvironment(programEnvironment(home.path(), window));
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        withDefaultQuitSignals(run);
        QStringList arguments{"--port", device.slavePath(), "--url", server.origin(), "--no-sound"};
        arguments << (window ? QStringLiteral("--connect") : QStringLiteral("--headless"));
        run.start(QStringLiteral(TAPWARDEN_BINARY), arguments);
        QVERIFY(run.waitForStarted());
        QString out;
        const auto transcript = [&] {
            out += QString::fromUtf8(run.readAllStandardOutput());
            return out + QStringLiteral("--- exit status %1").arg(run.exitCode());
        };

        // Reading once its read loop runs: the port has been opened and flushed by then.
        QTRY_VERIFY_WITH_TIMEOUT(threadsNamedIn(run.processId(), "tapwarden-read") == 1,
                                 startTimeoutMs);
        QVERIFY(device.write("21"));
        // The first press waits for the server's answer, the second behind it.
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
        QTRY_COMPARE(device.unread(), 0);

        ::kill(pid_t(run.processId()), stopSignal);
        QVERIFY2(run.waitForFinished(startTimeoutMs), qPrintable(transcript()));
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
                 qPrintable(transcript()));
        if (!window)
            QVERIFY2(out.contains(QStringLiteral(" Disconnected by user\n")), qPrintable(out));

        QFile record(home.filePath("data/tapwarden/") +
                     PressRecord::fileName(QDate::currentDate()));
        QVERIFY(record.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = parseCsv(QString::fromUtf8(record.readAll()));
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[1].value(2), QStringLiteral("2"));
        QCOMPARE(rows[2].value(2), QStringLiteral("1"));
        for (const QStringList& row : rows.mid(1))
            QCOMPARE(row.value(3), QStringLiteral("cancelled"));
        // The server had the first and may act on it; the second never left.
        QCOMPARE(rows[1].value(8), QStringLiteral("'-> Fetch failed: Operation canceled after the "
                                                  "press was sent: the server may have it"));
        QCOMPARE(rows[1].value(10), QStringLiteral("1"));
        QCOMPARE(rows[2].value(8),
                 QStringLiteral("'-> Fetch failed: Operation canceled before the press was sent"));
        QCOMPARE(rows[2].value(10), QStringLiteral("0"));
    }

    // A signal ignored when the program starts (nohup ignores SIGHUP, a script's background
    // job SIGINT) stays ignored: closing the ssh session that started `nohup tapwarden
    // --headless &` does not end it. The others are still taken over.
    void aSignalIgnoredAtStartStaysIgnored() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        struct sigaction previousHup {};
        struct sigaction previousTerm {};
        QCOMPARE(::sigaction(SIGHUP, &ignore, &previousHup), 0);
        QCOMPARE(::sigaction(SIGTERM, &standard, &previousTerm), 0);
        const auto restore = qScopeGuard([&] {
            ::sigaction(SIGHUP, &previousHup, nullptr);
            ::sigaction(SIGTERM, &previousTerm, nullptr);
        });

        QuitSignals watcher;
        QVERIFY(watcher.isWatching());
        QSignalSpy requested(&watcher, &QuitSignals::quitRequested);
        struct sigaction now {};
        QCOMPARE(::sigaction(SIGHUP, nullptr, &now), 0);
        QVERIFY(now.sa_handler == SIG_IGN);
        // Both pending before the event loop reads them: the latest one is the request.
        QCOMPARE(::raise(SIGTERM), 0);
        QCOMPARE(::raise(SIGHUP), 0);
        QTRY_COMPARE(requested.size(), 1);
        QCOMPARE(requested[0][0].toInt(), SIGTERM);
    }
};

QTEST_GUILESS_MAIN(QuitSignalsTest)
#include "test_quit_signals.moc"

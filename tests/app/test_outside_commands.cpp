// The window's side of the commands from outside: the real program, started as a desktop
// shortcut starts it, hands --next-question and --question N to the window open in this
// process; a second plain start brings the window forward and exits 0, touching no box.
#include "app/ContentView.h"
#include "app/OutsideCommands.h"
#include "app/PressBoard.h"
#include "app/TapwardenApp.h"
#include "manager/CommandChannel.h"
#include "support/ProgramEnvironment.h"
#include "support/PtyDevice.h"

#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The program with `arguments` under `home` (its runtime folder among them), to its end, while
// this process's event loop serves the window.
ProgramRun runServed(const QStringList& arguments, const QTemporaryDir& home) {
    return runProgram(QStringLiteral(TAPWARDEN_BINARY), arguments, programEnvironment(home.path()),
                      true);
}

} // namespace

class OutsideCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { qputenv("PULSE_SERVER", "unix:/nonexistent/tapwarden-test"); }

    void theWindowTakesTheCommands() {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        PtyDevice device;
        QVERIFY(device.isValid());
        TapwardenApp app;
        ContentView* w = app.openWindow({home.filePath("config"), {}});
        QVERIFY(QTest::qWaitForWindowExposed(w));
        CommandChannel channel(CommandChannel::Kind::window,
                               privateRuntimeDir(home.path()) + QStringLiteral("/tapwarden"));
        QCOMPARE(channel.claim(), CommandChannel::Claim::claimed);
        takeOutsideCommands(channel, w->manager(), w);

        ProgramRun next = runServed({"--next-question"}, home);
        QCOMPARE(next.exitCode, 0);
        QCOMPARE(next.out + next.err, QString());
        QCOMPARE(w->manager().question(), quint64(2));
        QCOMPARE(w->board()->questionLabel()->text(), QStringLiteral("Question 2"));
        ProgramRun set = runServed({"--question", "5"}, home);
        QCOMPARE(set.exitCode, 0);
        QCOMPARE(w->manager().question(), quint64(5));
        QCOMPARE(w->manager().logEntries().back().message, QStringLiteral("Question set to 5"));
        ProgramRun bad = runServed({"--question", "0"}, home);
        QCOMPARE(bad.exitCode, 2);
        QCOMPARE(w->manager().question(), quint64(5));

        // A second start, as from the menu, with a box it would connect to: the window comes
        // forward, and the box is never opened.
        w->showMinimized();
        QTRY_VERIFY(w->windowState() & Qt::WindowMinimized);
        ProgramRun second = runServed({"--connect", "--port", device.slavePath()}, home);
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(second.out, QStringLiteral("Tapwarden is already running: its window is "
                                            "brought forward; the options given were not "
                                            "used.\n"));
        QTRY_VERIFY(!(w->windowState() & Qt::WindowMinimized));
        QVERIFY(!device.slaveHeldOpen());
        QVERIFY(!w->manager().isConnected());
        ProgramRun plain = runServed({}, home);
        QCOMPARE(plain.exitCode, 0);
        QCOMPARE(plain.out,
                 QStringLiteral("Tapwarden is already running: its window is brought forward.\n"));
    }
};

QTEST_MAIN(OutsideCommandsTest)
#include "test_outside_commands.moc"

// The manager's log, properties, commands and connection states.
#include "manager/SerialPortManager.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/ThreadProbes.h"

#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <set>

namespace {

// Drives a SerialPortManager through its public calls and checks the lines it logs, the signals it
// emits and the values its getters return afterwards. The connection tests give it a port list,
// call refreshPorts so that a port becomes selected, and then connect to a pseudo-terminal's slave
// path. Signal spies are attached after the set-up, so their counts cover only the steps under
// test. Descriptor and read thread counts show what a connection holds and whether it has been let
// go. Each test builds its own manager, so no manager state passes from one to the next.
std::unique_ptr<SerialPortManager> makeManager(QStringList ports = {}) {
    return std::make_unique<SerialPortManager>(optionsOnPorts(ports));
}

} // namespace

// Each private slot is a test. Qt Test runs a slot ending in _data first, then its partner once
// for each row. There are no init or cleanup slots, so a test that changes something process-wide,
// such as the descriptor limit, has to put it back itself.
class ManagerTest : public QObject {
    Q_OBJECT
private slots:
    void startsWithDefaults() {
        // refreshPorts is not called here, so these are the values a manager has before its first
        // listing.
        auto m = makeManager();
        QVERIFY(m->availablePorts().isEmpty());
        QCOMPARE(m->selectedPort(), QString());
        QCOMPARE(m->selectedBaudRate(), 115200);
        QVERIFY(!m->isConnected());
        QVERIFY(!m->isReconnecting());
        QVERIFY(m->logEntries().empty());
        QCOMPARE(m->urlPrefix(), QStringLiteral("https://localhost"));
        QVERIFY(m->playSoundLocally());
        QVERIFY(m->makeApiRequest());
        QCOMPARE(m->lastConnectedPort(), QString());
        // This is separate from the selected rate and starts at another value, so a first
        // connection at 115200 counts as a change of this property.
        QCOMPARE(m->lastConnectedBaudRate(), 9600);
        // The comparison includes the order, so a rate added, dropped or moved fails here.
        QCOMPARE(SerialPortManager::baudRates(),
                 (QList<qint64>{300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200}));
    }

    void logKeepsTheNewestThousand() {
        auto m = makeManager();
        QStringList events;
        // Both handlers record the log's size as seen from inside the signal. The strings
        // therefore show the order of the signals and also that the log has already changed when
        // each one is emitted.
        QObject::connect(m.get(), &SerialPortManager::logEntryAppended, [&] {
            events << QStringLiteral("appended %1").arg(m->logEntries().size());
        });
        QObject::connect(m.get(), &SerialPortManager::logFrontRemoved, [&](int n) {
            events << QStringLiteral("removed %1 -> %2").arg(n).arg(m->logEntries().size());
        });
        QSignalSpy changed(m.get(), &SerialPortManager::logEntriesChanged);

        // Fills the log exactly to its limit: one change signal for each line and no removal yet.
        // Each message is its own number, so the front line later tells which one was dropped.
        for (int i = 1; i <= 1000; ++i)
            m->appendLog(QString::number(i), LogEntryType::data);
        QCOMPARE(m->logEntries().size(), 1000u);
        QCOMPARE(changed.count(), 1000);
        QCOMPARE(events.last(), QStringLiteral("appended 1000"));
        QVERIFY(!events.join(' ').contains(QStringLiteral("removed")));

        events.clear();
        changed.clear();
        // The new line goes in before the oldest goes out, so a listener sees 1001 lines for a
        // moment and must cope with that.
        m->appendLog(QStringLiteral("1001"), LogEntryType::error);
        // Two announcements: the append, then the removal of the oldest.
        QCOMPARE(events, (QStringList{QStringLiteral("appended 1001"),
                                      QStringLiteral("removed 1 -> 1000")}));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(m->logEntries().size(), 1000u);
        // Of the messages 1 to 1001 only "1" has gone, so "2" is now the oldest.
        QCOMPARE(m->logEntries().front().message, QStringLiteral("2"));
        QCOMPARE(m->logEntries().back().message, QStringLiteral("1001"));
        QCOMPARE(m->logEntries().back().type, LogEntryType::error);
    }

    void logKeepsCallOrderAndDistinctIds() {
        auto m = makeManager();
        // The same text and type fifty times: nothing but the ids tells these lines apart.
        for (int i = 0; i < 50; ++i)
            m->appendLog(QStringLiteral("same"), LogEntryType::info);
        m->appendLog(QString(), LogEntryType::data);
        std::set<quint64> ids;
        QDateTime previous;
        quint64 previousId = 0;
        for (const LogEntry& e : m->logEntries()) {
            // A count, one more for each line: the view's row measures are kept by it.
            QVERIFY(e.id != 0);
            // A previousId of 0 means no line has been seen yet, which works because the check
            // above rules out 0 as an id. The first id may be any other number.
            QVERIFY(previousId == 0 || e.id == previousId + 1);
            previousId = e.id;
            ids.insert(e.id);
            // Equal times are allowed, as several lines can fall within one millisecond. An
            // invalid previous time marks the first line.
            QVERIFY(!previous.isValid() || previous <= e.timestamp);
            previous = e.timestamp;
        }
        QCOMPARE(ids.size(), 51u);
        // An empty message is a line like any other.
        QCOMPARE(m->logEntries().back().message, QString());
        QCOMPARE(m->logEntries().back().type, LogEntryType::data);
    }

    // Clearing an empty log still emits the change signal once. The final comparison would show
    // both a line that survived the clearing and a line that clearLog wrote itself.
    void clearLogAlwaysAnnouncesAndWritesNothing() {
        auto m = makeManager();
        QSignalSpy changed(m.get(), &SerialPortManager::logEntriesChanged);
        m->clearLog();
        QCOMPARE(changed.count(), 1);
        QVERIFY(m->logEntries().empty());
        m->appendLog(QStringLiteral("a"), LogEntryType::info);
        m->appendLog(QStringLiteral("b"), LogEntryType::info);
        m->clearLog();
        QVERIFY(m->logEntries().empty());
        m->appendLog(QStringLiteral("c"), LogEntryType::info);
        QCOMPARE(logMessages(*m), QStringList{QStringLiteral("c")});
    }

    // The first round writes the values startsWithDefaults expects, so no setter may signal; a
    // changed default has to be changed here too. The second round writes new values and then
    // repeats the port and the rate, which must leave their counts at 1.
    void propertyWritesAnnounceOnlyRealChanges() {
        auto m = makeManager();
        QSignalSpy port(m.get(), &SerialPortManager::selectedPortChanged);
        QSignalSpy rate(m.get(), &SerialPortManager::selectedBaudRateChanged);
        QSignalSpy url(m.get(), &SerialPortManager::urlPrefixChanged);
        QSignalSpy sound(m.get(), &SerialPortManager::playSoundLocallyChanged);
        QSignalSpy api(m.get(), &SerialPortManager::makeApiRequestChanged);

        m->setSelectedPort(QString());
        m->setSelectedBaudRate(115200);
        m->setUrlPrefix(QStringLiteral("https://localhost"));
        m->setPlaySoundLocally(true);
        m->setMakeApiRequest(true);
        for (QSignalSpy* spy : {&port, &rate, &url, &sound, &api})
            QCOMPARE(spy->count(), 0);

        m->setSelectedPort(QStringLiteral("/dev/ttyUSB0"));
        m->setSelectedBaudRate(9600);
        m->setUrlPrefix(QString());
        m->setPlaySoundLocally(false);
        m->setMakeApiRequest(false);
        m->setSelectedPort(QStringLiteral("/dev/ttyUSB0"));
        m->setSelectedBaudRate(9600);
        for (QSignalSpy* spy : {&port, &rate, &url, &sound, &api})
            QCOMPARE(spy->count(), 1);
        // An empty prefix is stored as it is and not replaced by the default.
        QCOMPARE(m->urlPrefix(), QString());
    }

    // The listedBefore column separates two cases that otherwise look alike. With only ttyACM0
    // listed at the end, a selected ttyUSB0 gives way to it if it was listed before, but stays if
    // it never was.
    void refreshPortsSettlesTheSelection_data() {
        QTest::addColumn<QStringList>("listedBefore"); // when the selection is made
        QTest::addColumn<QString>("selectedBefore");
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("selectedAfter");
        const QString a = QStringLiteral("/dev/ttyACM0"), b = QStringLiteral("/dev/ttyUSB0");
        const QStringList both{a, b};
        QTest::newRow("nothing selected: first") << both << QString() << both << a;
        QTest::newRow("selection present: kept") << both << b << both << b;
        QTest::newRow("selection gone: first") << both << b << QStringList{a} << a;
        QTest::newRow("no devices: empty") << both << b << QStringList{} << QString();
        QTest::newRow("no devices, nothing selected")
            << QStringList{} << QString() << QStringList{} << QString();
        // A path that was never listed is the user's own (typed, or given on the command line).
        QTest::newRow("a path not listed: kept") << QStringList{a} << b << QStringList{a} << b;
    }
    void refreshPortsSettlesTheSelection() {
        QFETCH(QStringList, listedBefore);
        QFETCH(QString, selectedBefore);
        QFETCH(QStringList, ports);
        QFETCH(QString, selectedAfter);
        // Shared with the lambda in the options, so replacing the list between two refreshes acts
        // like plugging and unplugging.
        auto listed = std::make_shared<QStringList>(listedBefore);
        SerialPortManager::Options options;
        options.portSource = [listed] { return *listed; };
        SerialPortManager m(options);
        // This refresh comes before the selection, so that the manager knows which paths were
        // listed when the selection is made. It may pick a port itself; setSelectedPort then
        // overrides that, with an empty string in the rows where nothing is selected.
        m.refreshPorts();
        m.setSelectedPort(selectedBefore);
        *listed = ports;
        m.refreshPorts();
        QCOMPARE(m.availablePorts(), ports);
        QCOMPARE(m.selectedPort(), selectedAfter);
        // Settling the selection is silent, even when the selected port has gone.
        QVERIFY(m.logEntries().empty());
    }

    // Without a selection connect stops before it counts as an attempt: the last connected port
    // stays untouched, unlike in the next test, where a port is selected but cannot be opened.
    void connectWithoutSelectionOnlyLogs() {
        auto m = makeManager();
        QSignalSpy last(m.get(), &SerialPortManager::lastConnectedPortChanged);
        QSignalSpy connected(m.get(), &SerialPortManager::isConnectedChanged);
        m->connect();
        QCOMPARE(logMessages(*m), QStringList{QStringLiteral("No port selected")});
        QCOMPARE(m->logEntries().back().type, LogEntryType::error);
        QCOMPARE(last.count(), 0);
        QCOMPARE(connected.count(), 0);
        QVERIFY(!m->isConnected());
    }

    void connectThatCannotOpenRemembersTheAttempt() {
        const QString missing = QStringLiteral("/dev/tapwarden-missing");
        auto m = makeManager({missing});
        // The manager starts with no selection; this refresh selects the only path listed.
        m->refreshPorts();
        QSignalSpy connected(m.get(), &SerialPortManager::isConnectedChanged);
        m->connect();
        QCOMPARE(logMessages(*m), (QStringList{QStringLiteral("Failed to open ") + missing,
                                               QStringLiteral("The device is gone: plug the box "
                                                              "in again.")}));
        QCOMPARE(m->logEntries().front().type, LogEntryType::error);
        QCOMPARE(m->logEntries().back().type, LogEntryType::error);
        QVERIFY(!m->isConnected());
        QVERIFY(!m->isReconnecting());
        // The state never flips to connected and back, so a listener sees no brief connection.
        QCOMPARE(connected.count(), 0);
        // Despite its name, this property holds the port last tried, even when it could not be
        // opened.
        QCOMPARE(m->lastConnectedPort(), missing);
    }

    void connectAndDisconnect() {
        PtyDevice device;
        auto m = makeManager({device.slavePath()});
        m->refreshPorts();
        QSignalSpy connected(m.get(), &SerialPortManager::isConnectedChanged);
        QSignalSpy reconnecting(m.get(), &SerialPortManager::isReconnectingChanged);
        QSignalSpy lastRate(m.get(), &SerialPortManager::lastConnectedBaudRateChanged);

        m->connect();
        QCOMPARE(logMessages(*m), QStringList{QStringLiteral("Connected to ") + device.slavePath() +
                                              QStringLiteral(" at 115200 baud")});
        QCOMPARE(m->logEntries().back().type, LogEntryType::info);
        QVERIFY(m->isConnected());
        QVERIFY(!m->isReconnecting());
        QCOMPARE(connected.count(), 1);
        QCOMPARE(reconnecting.count(), 0);
        QCOMPARE(m->lastConnectedPort(), device.slavePath());
        QVERIFY(device.slaveHeldOpen());

        QCOMPARE(m->lastConnectedBaudRate(), 115200);
        // The rate went from 9600 to 115200, which is one change.
        QCOMPARE(lastRate.count(), 1);

        // Picking another port or rate while connected leaves the connection alone, and the
        // two properties that name it.
        m->setSelectedBaudRate(9600);
        m->setSelectedPort(QStringLiteral("/dev/other"));
        QCOMPARE(m->lastConnectedPort(), device.slavePath());
        QCOMPARE(m->lastConnectedBaudRate(), 115200);
        QCOMPARE(lastRate.count(), 1);
        QVERIFY(m->isConnected());

        m->disconnect();
        QCOMPARE(m->logEntries().back().message, QStringLiteral("Disconnected by user"));
        QCOMPARE(m->logEntries().back().type, LogEntryType::info);
        QCOMPARE(m->logEntries().size(), 2u);
        QVERIFY(!m->isConnected());
        // One signal for connecting and one for disconnecting.
        QCOMPARE(connected.count(), 2);
        QCOMPARE(m->lastConnectedPort(), device.slavePath());
        // The device is let go of at once, not when it next sends a byte.
        QTRY_VERIFY(!device.slaveHeldOpen());
        // The read loop has its own copy of the descriptor, so zero means that both have been
        // closed.
        QCOMPARE(openDescriptorsOn(device.slavePath()), 0);
    }

    // While the box is away, Disconnect is the user's way to stop waiting for it.
    void disconnectEndsTheReconnection() {
        PtyDevice device;
        // A reconnection attempt asks for the port list, so a rising count shows that attempts are
        // still being made.
        int listings = 0;
        bool plugged = true;
        SerialPortManager::Options options;
        // Unlisted once unplugged: its pty number may go to another test meanwhile.
        options.portSource = [&, path = device.slavePath()] {
            ++listings;
            return plugged ? QStringList{path} : QStringList();
        };
        options.reconnectInterval = std::chrono::milliseconds(10);
        // Declared after the device, the counter and the flag, and so destroyed before them: the
        // portSource lambda holds references to the counter and the flag.
        SerialPortManager m(options);
        m.refreshPorts();
        m.connect();
        QVERIFY(m.isConnected());
        plugged = false;
        device.unplug();
        QTRY_VERIFY(m.isReconnecting());
        const int before = listings;
        // At least three more listings are needed, so a single late one is not taken for the
        // repeating attempts.
        QTRY_VERIFY(listings > before + 2); // attempts are being made

        // Attached once reconnecting has begun, so it counts only the change back to false.
        QSignalSpy reconnecting(&m, &SerialPortManager::isReconnectingChanged);
        m.disconnect();
        QVERIFY(!m.isReconnecting());
        QCOMPARE(reconnecting.count(), 1);
        QCOMPARE(m.logEntries().back().message, QStringLiteral("Disconnected by user"));
        QCOMPARE(m.logEntries().back().type, LogEntryType::info);
        // No attempt after it: the port list is not asked again.
        const int stopped = listings;
        // 100 ms is ten reconnect intervals, so a timer still running would have raised the count
        // by now.
        QTest::qWait(100);
        QCOMPARE(listings, stopped);
        QVERIFY(!m.isConnected());
    }

    // The rate is set before connect, as a later change does not touch an open connection. What is
    // checked is the rate named in the log line, not the device's own setting.
    void connectAtChosenRate() {
        PtyDevice device;
        auto m = makeManager({device.slavePath()});
        m->refreshPorts();
        m->setSelectedBaudRate(300);
        m->connect();
        QCOMPARE(m->logEntries().back().message, QStringLiteral("Connected to ") +
                                                     device.slavePath() +
                                                     QStringLiteral(" at 300 baud"));
    }

    // A second connect while connected changes nothing: no second descriptor, no second loop.
    void connectWhileConnectedChangesNothing() {
        PtyDevice device;
        auto m = makeManager({device.slavePath()});
        m->refreshPorts();
        m->connect();
        QVERIFY(m->isConnected());
        // The read thread may not be running yet when connect returns. Waiting for it first keeps
        // the descriptor count below from being taken too early.
        QTRY_COMPARE(readThreadCount(), 1);
        const int held = openDescriptorsOn(device.slavePath());
        const size_t lines = m->logEntries().size();

        m->connect();
        QCOMPARE(openDescriptorsOn(device.slavePath()), held);
        // Gives a wrongly started second loop time to show up. A QTRY_COMPARE alone would pass at
        // once, on the one thread already there.
        QTest::qWait(50);
        QCOMPARE(readThreadCount(), 1);
        QCOMPARE(m->logEntries().size(), lines);

        m->disconnect();
        // The loop ends in its own thread some time after disconnect, so both counts are waited
        // for.
        QTRY_COMPARE(openDescriptorsOn(device.slavePath()), 0);
        QTRY_COMPARE(readThreadCount(), 0);
    }

    // With no descriptor to spare for reading (the loop's wake-up, or its own copy of the
    // device), the connect fails with its reason and leaves nothing open or running.
    void connectWithoutDescriptorsToSpare_data() {
        // The number of descriptors left over once the device itself has been opened.
        QTest::addColumn<int>("spare");
        QTest::newRow("none for the wake-up") << 0;
        QTest::newRow("none for the copy") << 1;
    }
    void connectWithoutDescriptorsToSpare() {
        QFETCH(int, spare);
        PtyDevice device;
        // No sound: its thread would open the audio server's socket whenever it gets to it,
        // and take the very descriptor counted on here.
        SerialPortManager::Options options = optionsOnDevice(device);
        options.soundLocation = QStringLiteral(":/no-sound-here.wav");
        auto m = std::make_unique<SerialPortManager>(options);
        m->refreshPorts();
        // Descriptors are numbered from the lowest free one up; the limit caps the numbers.
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(lowest >= 0);
        ::close(lowest);
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit tight = saved;
        // The limit is one above the highest number allowed. If the lowest free number is 20 and
        // spare is 1, the limit is 22: the device can take 20, the wake-up 21, and nothing is left
        // for the copy.
        tight.rlim_cur = rlim_t(lowest + 1 + spare);
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        m->connect();
        // Restored before anything is checked: a failed check returns from the test at once, and
        // the limit holds for the whole process, so later tests would run short of descriptors.
        QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);

        QVERIFY(!m->isConnected());
        const QStringList lines = logMessages(*m);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0], QStringLiteral("Failed to open ") + device.slavePath());
        // Only the beginning is compared; the reason after the colon is left open.
        QVERIFY2(lines[1].startsWith(QStringLiteral("The device cannot be read: ")),
                 qPrintable(lines[1]));
        QCOMPARE(openDescriptorsOn(device.slavePath()), 0);
        QCOMPARE(readThreadCount(), 0);

        // With descriptors to spare again, it connects.
        m->connect();
        // The selection outlives the failed attempt, so no new refresh is needed.
        QVERIFY(m->isConnected());
    }

    // The manager is destroyed while still connected, without a disconnect first, so its
    // destructor alone has to stop the reading and close the device.
    void destructionClosesTheDescriptorOnce() {
        PtyDevice device;
        auto m = makeManager({device.slavePath()});
        m->refreshPorts();
        m->connect();
        QVERIFY(m->isConnected());
        m.reset();
        QTRY_VERIFY(!device.slaveHeldOpen());
        QCOMPARE(openDescriptorsOn(device.slavePath()), 0);

        // A second close would hit whatever took the freed numbers next.
        int reused[4];
        // An open takes the lowest free number, so these calls pick up the numbers the manager has
        // just given back.
        for (int& fd : reused)
            fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        // Leaves time for a late close from another thread to do its damage before the check.
        QTest::qWait(100);
        for (int fd : reused) {
            // F_GETFD returns -1 for a number that is no longer open, which is how a stray close
            // would show.
            QVERIFY(::fcntl(fd, F_GETFD) != -1);
            ::close(fd);
        }
    }
};

// Runs the tests with a QCoreApplication: no display is needed, but there is an event loop for the
// waits and for signals arriving from other threads.
QTEST_GUILESS_MAIN(ManagerTest)
#include "test_manager.moc"

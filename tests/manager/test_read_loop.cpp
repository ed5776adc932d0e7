// The read loop, the end of a connection and auto-reconnect, with pseudo-terminals as devices.
#include "manager/SerialPortManager.h"
#include "support/BackgroundTerminal.h"
#include "support/LogLines.h"
#include "support/PtyDevice.h"
#include "support/ThreadProbes.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <memory>

namespace {

// A device list the test can change while the manager runs.
struct PortList {
    // Held through a shared_ptr because the manager keeps the function from source(), not this
    // struct: assigning to *list.ports later changes what that function returns next.
    std::shared_ptr<QStringList> ports = std::make_shared<QStringList>();
    // Copies the pointer into the function, so the list stays alive as long as the function does,
    // even if the PortList is gone.
    std::function<QStringList()> source() const {
        return [ports = ports] { return *ports; };
    }
};

// A press asks the server; a prefix that never parses turns each into one visible line
// without touching the network.
const QString unparsablePrefix = QStringLiteral("http://ex ample");
// The line a press of button c leaves in the log while requests are on: '1' gives the address
// ending in "usbserial/1".
QString pressLine(char c) {
    return QStringLiteral("Invalid URL: http://ex ample/api/v1/usbserial/") + QChar::fromLatin1(c);
}

// Returns a manager that has neither looked for ports nor connected. The caller fills *list.ports,
// calls refreshPorts and then connect. Baud rate and reconnect interval keep their defaults, which
// the expected lines show as 115200 baud and 500ms.
std::unique_ptr<SerialPortManager> makeManager(const PortList& list) {
    SerialPortManager::Options options;
    options.portSource = list.source();
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(false);
    m->setUrlPrefix(unparsablePrefix);
    return m;
}

// Waits until the loop has handled everything sent before: the marker's own line shows.
bool drain(PtyDevice& device, SerialPortManager& m) {
    // The log must grow as well as end in the marker: after an earlier drain the last line is
    // already a '~', and looking at that line alone would succeed at once.
    const size_t before = m.logEntries().size();
    if (!device.write("~"))
        return false;
    // Runs the event loop while it waits. The marker is no press, so it adds a single line and is
    // the last entry once the bytes before it are handled.
    return QTest::qWaitFor([&] {
        return m.logEntries().size() > before && m.logEntries().back().message == received('~');
    });
}

// Reads the rate through a descriptor of its own. That works because line settings belong to the
// terminal, not to the descriptor that set them. O_NOCTTY keeps the pty from becoming the test's
// controlling terminal.
speed_t slaveSpeed(const QString& path) {
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // Zeroed, so that a failed open or query gives speed 0, which equals none of the rates
    // compared against.
    termios t{};
    ::tcgetattr(fd, &t);
    ::close(fd);
    // The result is a speed_t constant such as B57600, not a number of bauds, so compare it with
    // those constants.
    return ::cfgetispeed(&t);
}

} // namespace

// Tests judge the manager by its log, its state and the read threads left over. Most remember the
// log's size as `start` and compare just what follows, so `start` has to be taken after the steps
// whose lines are not wanted.
class ReadLoopTest : public QObject {
    Q_OBJECT
private slots:
    void decodesEachByte_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QStringList>("lines");
        // The typed parameters let the rows below use braced lists and plain literals; streaming
        // those into newRow directly would not give the column types QFETCH asks for.
        auto row = [](const char* name, QByteArray sent, QStringList lines) {
            QTest::newRow(name) << sent << lines;
        };
        // Built from a count and a character because a "\0" literal would be measured as a C
        // string and come out empty.
        row("NUL", QByteArray(1, '\0'), {received(0x00)});
        // Line ends are expected to leave no line at all, so a device that sends "1\r\n" shows the
        // same two lines as one that sends a bare "1".
        row("LF", "\n", {});
        row("CR", "\r", {});
        row("space", " ", {received(0x20)});
        row("1 is a press", "1", {received(0x31), pressLine('1')});
        row("2 is a press", "2", {received(0x32), pressLine('2')});
        row("A", "A", {received(0x41)});
        row("DEL", "\x7f", {received(0x7f)});
        // A byte above 0x7f is shown as the Latin-1 character of the same value: 0xe9 becomes
        // U+00E9, though alone it would be invalid UTF-8.
        row("e acute", "\xe9", {QStringLiteral("Received: '\u00e9' (0xe9)")});
        row("y diaeresis", "\xff", {QStringLiteral("Received: '\u00ff' (0xff)")});
        row("1 CR LF", "1\r\n", {received('1'), pressLine('1')});
        row("space then 1", " 1", {received(' '), received('1'), pressLine('1')});
    }
    void decodesEachByte() {
        QFETCH(QByteArray, sent);
        QFETCH(QStringList, lines);
        PtyDevice device;
        PortList list;
        *list.ports = {device.slavePath()};
        auto m = makeManager(list);
        m->refreshPorts();
        m->connect();
        QVERIFY(m->isConnected());
        // Taken after connecting, so the "Connected to" line is not among those compared.
        const qsizetype start = qsizetype(m->logEntries().size());
        QVERIFY(device.write(sent));
        QVERIFY(drain(device, *m));
        QStringList got = logMessages(*m, start);
        // A successful drain guarantees that the marker is last. For the LF and CR rows this
        // leaves an empty list.
        got.removeLast(); // the marker
        QCOMPARE(got, lines);
        for (auto it = m->logEntries().begin() + start; it != m->logEntries().end(); ++it)
            if (it->message.startsWith(QStringLiteral("Received")))
                QCOMPARE(it->type, LogEntryType::data);
    }

    void pressesFollowTheOptionsOfTheirMoment() {
        PtyDevice device;
        PortList list;
        *list.ports = {device.slavePath()};
        auto m = makeManager(list);
        m->refreshPorts();
        m->connect();
        m->setMakeApiRequest(false);
        const qsizetype start = qsizetype(m->logEntries().size());
        QVERIFY(device.write("1"));
        // The drain has to come before the option changes: otherwise the '1' might be handled with
        // requests already on and get a press line too.
        QVERIFY(drain(device, *m));
        m->setMakeApiRequest(true);
        QVERIFY(device.write("2"));
        QVERIFY(drain(device, *m));
        QCOMPARE(logMessages(*m, start), (QStringList{received('1'), received('~'), received('2'),
                                                      pressLine('2'), received('~')}));
    }

    void unplugStartsReconnecting() {
        PtyDevice device;
        PortList list;
        *list.ports = {device.slavePath()};
        auto m = makeManager(list);
        m->refreshPorts();
        m->connect();
        const qsizetype start = qsizetype(m->logEntries().size());
        device.unplug();
        QTRY_VERIFY(m->isReconnecting());
        QVERIFY(!m->isConnected());
        // A hung-up pty reads as end of file, or as EIO when the read races the hang-up.
        QStringList lines = logMessages(*m, start);
        // Three lines mean that the read error was logged first. Taking it off leaves the same two
        // lines for both ways of ending.
        if (lines.size() == 3)
            QCOMPARE(lines.takeFirst(), QStringLiteral("Read error: Input/output error"));
        QCOMPARE(lines, (QStringList{QStringLiteral("Port disconnected"),
                                     QStringLiteral("Auto-reconnect started (every 500ms)...")}));
        QCOMPARE(m->logEntries().back().type, LogEntryType::info);
        // The entry before the last, "Port disconnected".
        QCOMPARE(m->logEntries().rbegin()[1].type, LogEntryType::error);
        // Polled, since the thread may finish a little after the state has changed. Waiting for
        // the device must not keep a read thread alive.
        QTRY_COMPARE(readThreadCount(), 0);
    }

    void readErrorEndsTheConnection() {
        // A terminal that opens but whose every read fails with EIO, as a failing adapter's.
        BackgroundTerminal terminal;
        if (!terminal.isValid())
            QSKIP(qPrintable(terminal.whyNot()));
        const QString failing = terminal.device().slavePath();
        PortList list;
        *list.ports = {failing};
        auto m = makeManager(list);
        m->refreshPorts();
        m->connect();
        QVERIFY(m->isConnected());
        // Gives the loop something to read. The read fails, so no "Received" line is expected for
        // this byte.
        QVERIFY(terminal.device().write("1"));
        QTRY_VERIFY(m->isReconnecting());
        QCOMPARE(logMessages(*m),
                 (QStringList{QStringLiteral("Connected to ") + failing +
                                  QStringLiteral(" at 115200 baud"),
                              QStringLiteral("Read error: Input/output error"),
                              QStringLiteral("Port disconnected"),
                              QStringLiteral("Auto-reconnect started (every 500ms)...")}));
        QCOMPARE(m->logEntries()[1].type, LogEntryType::error);
        QCOMPARE(m->logEntries()[2].type, LogEntryType::error);
        QVERIFY(!m->isConnected());
        // Stop the reconnection before it reopens the terminal.
        m->disconnect();
    }

    // The device path is a symlink, so the "same" device can come back as a new pty.
    void reconnectsToTheSamePathOnly() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("buzzer"));
        auto first = std::make_unique<PtyDevice>();
        QVERIFY(QFile::link(first->slavePath(), path));
        PortList list;
        *list.ports = {path};
        auto m = makeManager(list);
        m->refreshPorts();
        // Not the default rate, so the checks after the reconnection can tell a remembered rate
        // from a reset one.
        m->setSelectedBaudRate(57600);
        m->connect();
        QVERIFY(m->isConnected());

        first->unplug();
        QTRY_VERIFY(m->isReconnecting());
        const qsizetype start = qsizetype(m->logEntries().size());
        // Changed after the loss on purpose: the reconnection has to use 57600, the rate of the
        // lost connection, and put it back as the selection.
        m->setSelectedBaudRate(9600);

        // Back under another path: not ours.
        PtyDevice other;
        *list.ports = {other.slavePath()};
        // Long enough for two attempts at the 500 ms interval.
        QTest::qWait(1200);
        QVERIFY(m->isReconnecting());
        QVERIFY(!other.slaveHeldOpen() || openDescriptorsOn(other.slavePath()) == 0);

        // Listed again but not openable yet: the reason told once, however many attempts fail;
        // selection restored.
        QFile::remove(path);
        // A dangling link: the path is listed, but opening it fails. The old link had to be
        // removed first because QFile::link does not replace an existing name.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing-here")), path));
        *list.ports = {other.slavePath(), path};
        QTRY_COMPARE(m->selectedPort(), path);
        QCOMPARE(m->selectedBaudRate(), 57600);
        const QStringList failure{QStringLiteral("Failed to open ") + path,
                                  QStringLiteral("The device is gone: plug the box in again.")};
        // Compared from the moment after the unplug, so this also shows that the wait with only
        // the other path listed logged nothing.
        QTRY_COMPARE(logMessages(*m, start), failure);
        QTest::qWait(1200);
        QVERIFY(m->isReconnecting());
        QCOMPARE(logMessages(*m, start), failure);

        // The device is back at its path.
        PtyDevice second;
        QFile::remove(path);
        QVERIFY(QFile::link(second.slavePath(), path));
        QTRY_VERIFY(m->isConnected());
        QVERIFY(!m->isReconnecting());
        QCOMPARE(logMessages(*m, start),
                 failure + QStringList{QStringLiteral("Reconnected to ") + path});
        QCOMPARE(m->logEntries().back().type, LogEntryType::info);
        QCOMPARE(slaveSpeed(second.slavePath()), speed_t(B57600));
        QVERIFY(second.write("A"));
        QTRY_COMPARE(m->logEntries().back().message, received('A'));
        // One thread for the new connection; the loop of the first one must not linger beside it.
        QCOMPARE(readThreadCount(), 1);

        // Still armed: a second unplug is waited for again.
        second.unplug();
        QTRY_VERIFY(m->isReconnecting());
    }

    void disconnectReleasesTheDeviceAtOnce() {
        PtyDevice device;
        PortList list;
        *list.ports = {device.slavePath()};
        auto m = makeManager(list);
        m->refreshPorts();
        m->connect();
        QVERIFY(device.write("A"));
        // Seeing the byte's line proves that the loop is running before it is told to stop.
        QTRY_COMPARE(m->logEntries().back().message, received('A'));
        QCOMPARE(readThreadCount(), 1);

        m->disconnect();
        QCOMPARE(m->logEntries().back().message, QStringLiteral("Disconnected by user"));
        // Without a byte from the device, the loop is gone and the device free.
        QTRY_COMPARE(readThreadCount(), 0);
        QVERIFY(!device.slaveHeldOpen());
        QCOMPARE(openDescriptorsOn(device.slavePath()), 0);

        // A loss noticed later starts nothing.
        const qsizetype start = qsizetype(m->logEntries().size());
        device.unplug();
        // Longer than one 500 ms interval, so a wrongly started reconnection would have had time
        // to show.
        QTest::qWait(700);
        QVERIFY(!m->isReconnecting());
        QCOMPARE(logMessages(*m, start), QStringList{});
    }

    void stoppedLoopNeverTouchesTheNextConnection() {
        PtyDevice first, second;
        PortList list;
        *list.ports = {first.slavePath(), second.slavePath()};
        auto m = makeManager(list);
        m->refreshPorts();
        m->setSelectedPort(first.slavePath());
        m->connect();

        // On the old loop's first line, with the rest of its buffer still to come, disconnect
        // and connect again within one step.
        qsizetype start = -1;
        // Declared before it is assigned so that the lambda can capture it by reference and
        // disconnect itself.
        QMetaObject::Connection reconnect;
        reconnect = QObject::connect(m.get(), &SerialPortManager::logEntryAppended, [&] {
            if (m->logEntries().back().message != received('A'))
                return;
            // Works once only: another 'A' line from the old loop would otherwise switch the
            // connection a second time.
            QObject::disconnect(reconnect);
            m->disconnect();
            m->setSelectedPort(second.slavePath());
            m->connect();
            // Set last, so a value of 0 or more tells the waiting test that the switch is
            // complete, and the entry before it is the new connection's line.
            start = qsizetype(m->logEntries().size());
        });
        QVERIFY(first.write(QByteArray(200, 'A')));
        QTRY_VERIFY(start >= 0);
        QCOMPARE(m->logEntries()[size_t(start - 1)].message, QStringLiteral("Connected to ") +
                                                                 second.slavePath() +
                                                                 QStringLiteral(" at 115200 baud"));

        first.unplug();
        QTest::qWait(300);
        // Any of the remaining 'A' bytes, or the loss of the first device, would appear here if
        // the old loop could still report.
        QCOMPARE(logMessages(*m, start), QStringList{});
        QVERIFY(m->isConnected());
        QVERIFY(!m->isReconnecting());
        QTRY_COMPARE(readThreadCount(), 1);
        QVERIFY(second.write("B"));
        QTRY_COMPARE(logMessages(*m, start), QStringList{received('B')});
    }

    void manualConnectEndsReconnecting() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("buzzer"));
        auto first = std::make_unique<PtyDevice>();
        PtyDevice second;
        QVERIFY(QFile::link(first->slavePath(), path));
        PortList list;
        *list.ports = {path, second.slavePath()};
        auto m = makeManager(list);
        m->refreshPorts();
        m->setSelectedPort(path);
        m->connect();
        first->unplug();
        QTRY_VERIFY(m->isReconnecting());

        // While the box is away the host picks the other one and connects by hand.
        m->setSelectedPort(second.slavePath());
        m->connect();
        QVERIFY(m->isConnected());
        QVERIFY(!m->isReconnecting());

        // The first path comes back: nobody may open it now.
        PtyDevice back;
        QFile::remove(path);
        QVERIFY(QFile::link(back.slavePath(), path));
        const qsizetype start = qsizetype(m->logEntries().size());
        // Spans two attempts of the old reconnection, which would open the returned device if it
        // were still running.
        QTest::qWait(1200);
        QCOMPARE(logMessages(*m, start), QStringList{});
        QCOMPARE(openDescriptorsOn(back.slavePath()), 0);
        QCOMPARE(readThreadCount(), 1);
        QCOMPARE(m->selectedPort(), second.slavePath());
    }

    void reconnectAfterAFailedManualConnectUsesItsPortAndRate() {
        QTemporaryDir dir;
        const QString gone = dir.filePath(QStringLiteral("gone"));
        const QString spare = dir.filePath(QStringLiteral("spare"));
        auto first = std::make_unique<PtyDevice>();
        QVERIFY(QFile::link(first->slavePath(), gone));
        PortList list;
        *list.ports = {gone, spare};
        auto m = makeManager(list);
        m->refreshPorts();
        m->connect();
        first->unplug();
        QTRY_VERIFY(m->isReconnecting());

        // A connect to a listed device that is not there yet fails, but from then on the
        // loop waits for that device and rate.
        m->setSelectedPort(spare);
        m->setSelectedBaudRate(2400);
        m->connect();
        // A failed open logs two lines, this one and then the reason, hence the entry before the
        // last.
        QCOMPARE(m->logEntries().rbegin()[1].message, QStringLiteral("Failed to open ") + spare);
        QCOMPARE(m->lastConnectedPort(), spare);
        QVERIFY(m->isReconnecting());
        // Changed after the failed attempt, so the 2400 checked below can come only from that
        // attempt and not from the current selection.
        m->setSelectedBaudRate(9600);

        PtyDevice device;
        QVERIFY(QFile::link(device.slavePath(), spare));
        QTRY_VERIFY(m->isConnected());
        QCOMPARE(m->logEntries().back().message, QStringLiteral("Reconnected to ") + spare);
        QCOMPARE(m->selectedBaudRate(), 2400);
        QCOMPARE(slaveSpeed(device.slavePath()), speed_t(B2400));
    }

    void destructionEndsTheLoops() {
        // Connected, with a byte stream in flight.
        {
            PtyDevice device;
            PortList list;
            *list.ports = {device.slavePath()};
            auto m = makeManager(list);
            m->refreshPorts();
            m->connect();
            QVERIFY(device.write(QByteArray(100, 'A')));
            // At least one byte has been handled; others may still be on their way when the
            // manager is destroyed.
            QTRY_VERIFY(m->logEntries().back().message == received('A'));
            m.reset();
            QTRY_COMPARE(readThreadCount(), 0);
            QVERIFY(!device.slaveHeldOpen());
        }
        // Reconnecting.
        {
            PtyDevice device;
            PortList list;
            *list.ports = {device.slavePath()};
            auto m = makeManager(list);
            m->refreshPorts();
            m->connect();
            device.unplug();
            QTRY_VERIFY(m->isReconnecting());
            m.reset();
            QTest::qWait(700); // past the next attempt
        }
        // Checked without polling: the wait above has already given a leftover thread time to end.
        QCOMPARE(readThreadCount(), 0);
    }
};

// Needs no display: a QCoreApplication supplies the event loop that the waits run.
QTEST_GUILESS_MAIN(ReadLoopTest)
#include "test_read_loop.moc"

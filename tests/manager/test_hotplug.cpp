// Boxes plugged and unplugged in a fake sysfs and /dev (pseudo-terminals behind the nodes): the
// list keeping itself current, the default choice, reconnecting to the same box wherever it
// returns, the reasons told while waiting for it, one reader per box, and the 500 ms fallback
// without hot-plug events.
#include "manager/SerialPortManager.h"
#include "serial/PortOpening.h"
#include "support/FakeSerialTree.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/ThreadProbes.h"

#include <QDir>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// With events on and the timer this slow, only an event can have brought a change in time.
constexpr auto eventsOnly = std::chrono::hours(1);

std::unique_ptr<SerialPortManager> makeManager(const FakeSerialTree& tree,
                                               std::chrono::milliseconds interval = eventsOnly,
                                               bool events = true) {
    SerialPortManager::Options options = optionsOnTree(tree);
    options.reconnectInterval = interval;
    options.hotplugEvents = events;
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(false);
    m->setMakeApiRequest(false);
    return m;
}

QString identityOf(const SerialPortManager& m, const QString& path) {
    for (const PortInfo& info : m.availablePortInfos())
        if (info.path == path)
            return info.identity;
    return {};
}

// Another program holding the device's lock, as picocom does: flock(1) keeps it while `cat`
// waits for input. Started with fork and exec: QProcess starts children with a vfork-like clone
// that ThreadSanitizer takes for a fork of this process, after which it refuses new threads.
class LockHolder {
public:
    explicit LockHolder(const QString& path) : m_path(path) {
        QByteArray program = QFile::encodeName(QStandardPaths::findExecutable("flock"));
        QByteArray file = QFile::encodeName(path);
        char noWait[] = "-n", closeInChild[] = "-o", command[] = "cat";
        char* argv[] = {program.data(), noWait, closeInChild, file.data(), command, nullptr};
        int input[2];
        if (program.isEmpty() || ::pipe2(input, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls here.
            ::dup2(input[0], STDIN_FILENO);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::close(input[0]);
        m_input = input[1];
    }
    ~LockHolder() { release(); }
    // True once the lock shows in /proc/locks.
    bool waitUntilHeld() {
        return m_pid > 0 && QTest::qWaitFor([&] { return !opening::lockHolder(m_path).isEmpty(); });
    }
    qint64 pid() const { return m_pid; }
    // Ends `cat`, and with it flock and the lock.
    void release() {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    QString m_path;
    pid_t m_pid = -1;
    int m_input = -1;
};

QString inUseBy(qint64 pid) {
    return QStringLiteral("In use by another program (flock, process %1): close it there, then "
                          "connect again.")
        .arg(pid);
}

} // namespace

class HotplugTest : public QObject {
    Q_OBJECT
private slots:
    void listFollowsPlugAndUnplug() {
        FakeSerialTree tree;
        QVERIFY(tree.isValid());
        auto m = makeManager(tree);
        m->refreshPorts();
        QVERIFY(m->availablePorts().isEmpty());

        QVERIFY(tree.plugBuiltIn("ttyS0"));
        QTRY_COMPARE(m->availablePorts(), QStringList{tree.node("ttyS0")});
        QCOMPARE(m->selectedPort(), tree.node("ttyS0"));

        // The box comes: listed with what it says it is, and chosen over the built-in port,
        // which was only a default.
        QVERIFY(tree.plugUsb("ttyUSB0"));
        QTRY_COMPARE(m->availablePorts(), (QStringList{tree.node("ttyS0"), tree.node("ttyUSB0")}));
        QCOMPARE(m->availablePortInfos()[1].description,
                 QStringLiteral("Buzzer Box (FTDI, BZ000001)"));
        QVERIFY(m->availablePortInfos()[1].isUsb);
        QCOMPARE(m->selectedPort(), tree.node("ttyUSB0"));

        // What the user chose stays while it is there, whatever comes.
        m->setSelectedPort(tree.node("ttyS0"));
        QVERIFY(tree.plugUsb("ttyUSB1", UsbAdapter{.serial = "BZ000002", .usbPort = "1-3"}));
        QTRY_COMPARE(m->availablePorts().size(), 3);
        QVERIFY(tree.unplug("ttyUSB0"));
        QTRY_COMPARE(m->availablePorts(), (QStringList{tree.node("ttyS0"), tree.node("ttyUSB1")}));
        QCOMPARE(m->selectedPort(), tree.node("ttyS0"));

        // Once it is gone, the default again.
        QVERIFY(tree.unplug("ttyS0"));
        QTRY_COMPARE(m->availablePorts(), QStringList{tree.node("ttyUSB1")});
        QCOMPARE(m->selectedPort(), tree.node("ttyUSB1"));
        QVERIFY(tree.unplug("ttyUSB1"));
        QTRY_VERIFY(m->availablePorts().isEmpty());
        QCOMPARE(m->selectedPort(), QString());
        QVERIFY(m->logEntries().empty());
    }

    void defaultChoice_data() {
        QTest::addColumn<QStringList>("ports");       // name, or name:serial for a USB adapter
        QTest::addColumn<QString>("preferredSerial"); // the remembered box; "-": none
        QTest::addColumn<QString>("preferredPath");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("USB over built-in") << QStringList{"ttyS0", "ttyUSB0:A"} << "-"
                                           << ""
                                           << "ttyUSB0";
        QTest::newRow("the first USB adapter")
            << QStringList{"ttyACM0:A", "ttyS0", "ttyUSB0:B"} << "-"
            << ""
            << "ttyACM0";
        QTest::newRow("the first port when none is USB") << QStringList{"ttyS1", "ttyS0"} << "-"
                                                         << ""
                                                         << "ttyS0";
        QTest::newRow("the remembered box where it is now")
            << QStringList{"ttyUSB0:A", "ttyUSB1:B"} << "B"
            << "ttyUSB0"
            << "ttyUSB1";
        QTest::newRow("the remembered box absent: not whatever took its path")
            << QStringList{"ttyUSB0:A", "ttyUSB1:C"} << "B"
            << "ttyUSB1"
            << "ttyUSB0";
        QTest::newRow("remembered by path, having no identity")
            << QStringList{"ttyS0", "ttyS1", "ttyUSB0:A"} << ""
            << "ttyS1"
            << "ttyS1";
    }
    void defaultChoice() {
        QFETCH(QStringList, ports);
        QFETCH(QString, preferredSerial);
        QFETCH(QString, preferredPath);
        QFETCH(QString, chosen);
        FakeSerialTree tree;
        int socket = 1;
        const auto adapter = [&](const QString& serial, const QString& name) {
            return UsbAdapter{.serial = serial,
                              .usbPort = QStringLiteral("1-%1").arg(++socket),
                              .acm = name.startsWith("ttyACM")};
        };
        for (const QString& port : ports) {
            const QStringList parts = port.split(':');
            QVERIFY(parts.size() == 1 ? tree.plugBuiltIn(parts[0])
                                      : tree.plugUsb(parts[0], adapter(parts[1], parts[0])));
        }
        // The identity the box had when it was remembered, plugged in elsewhere.
        QString identity;
        if (!preferredSerial.isEmpty() && preferredSerial != "-") {
            FakeSerialTree elsewhere;
            QVERIFY(elsewhere.plugUsb("ttyUSB9",
                                      UsbAdapter{.serial = preferredSerial, .usbPort = "2-1"}));
            identity = discovery::sysfsSerialPorts(elsewhere.sysfsRoot(), elsewhere.devRoot())
                           .value(0)
                           .identity;
            QVERIFY(!identity.isEmpty());
        }
        auto m = makeManager(tree);
        if (preferredSerial != "-")
            m->setPreferredBox(identity, tree.node(preferredPath));
        m->refreshPorts();
        QCOMPARE(m->selectedPort(), tree.node(chosen));
    }

    void rememberedBoxIsChosenWhenPlugged() {
        FakeSerialTree tree;
        QVERIFY(tree.plugUsb("ttyUSB0", UsbAdapter{.serial = "OTHER"}));
        FakeSerialTree elsewhere;
        QVERIFY(elsewhere.plugUsb("ttyUSB0"));
        const QString box =
            discovery::sysfsSerialPorts(elsewhere.sysfsRoot(), elsewhere.devRoot())[0].identity;
        auto m = makeManager(tree);
        m->setPreferredBox(box, tree.node("ttyUSB0"));
        m->refreshPorts();
        QCOMPARE(m->selectedPort(), tree.node("ttyUSB0"));
        QVERIFY(tree.plugUsb("ttyUSB1", UsbAdapter{.usbPort = "1-5"}));
        QTRY_COMPARE(m->selectedPort(), tree.node("ttyUSB1"));
    }

    // The box comes back under another name; meanwhile another adapter takes its old one.
    void reconnectsWhereTheBoxReturns() {
        FakeSerialTree tree;
        QVERIFY(tree.plugUsb("ttyUSB0"));
        auto m = makeManager(tree);
        m->refreshPorts();
        m->setSelectedBaudRate(57600);
        m->connect();
        QVERIFY(m->isConnected());
        QVERIFY(!m->lastConnectedIdentity().isEmpty());
        QCOMPARE(m->lastConnectedIdentity(), identityOf(*m, tree.node("ttyUSB0")));

        QVERIFY(tree.unplug("ttyUSB0"));
        QTRY_VERIFY(m->isReconnecting());
        const qsizetype start = qsizetype(m->logEntries().size());
        m->setSelectedBaudRate(9600);

        PtyDevice* other = tree.plugUsb("ttyUSB0", UsbAdapter{.serial = "SOMEONE-ELSE"});
        QVERIFY(other);
        QTRY_COMPARE(m->availablePorts(), QStringList{tree.node("ttyUSB0")});
        QCOMPARE(openDescriptorsOn(other->slavePath()), 0);
        QVERIFY(m->isReconnecting());

        PtyDevice* box = tree.plugUsb("ttyUSB1", UsbAdapter{.usbPort = "1-7"});
        QVERIFY(box);
        QTRY_VERIFY(m->isConnected());
        QCOMPARE(logMessages(*m, start),
                 QStringList{QStringLiteral("Reconnected to ") + tree.node("ttyUSB1")});
        QCOMPARE(m->selectedPort(), tree.node("ttyUSB1"));
        QCOMPARE(m->lastConnectedPort(), tree.node("ttyUSB1"));
        QCOMPARE(m->selectedBaudRate(), 57600);
        QCOMPARE(openDescriptorsOn(other->slavePath()), 0);

        QVERIFY(other->write("2"));
        QVERIFY(box->write("1"));
        QTRY_COMPARE(m->logEntries().back().message, received('1'));
        QCOMPARE(logMessages(*m, start).filter(QStringLiteral("Received")),
                 QStringList{received('1')});

        // Still waited for by identity: unplugged again, back at its first name.
        QVERIFY(tree.unplug("ttyUSB0"));
        QVERIFY(tree.unplug("ttyUSB1"));
        QTRY_VERIFY(m->isReconnecting());
        QVERIFY(tree.plugUsb("ttyUSB0", UsbAdapter{.usbPort = "1-7"}));
        QTRY_VERIFY(m->isConnected());
        QCOMPARE(m->logEntries().back().message,
                 QStringLiteral("Reconnected to ") + tree.node("ttyUSB0"));
    }

    // Waiting for a box at the start, as the headless run does: by what it is, not by the path
    // it had, which another adapter has now; connected where it turns up.
    void waitsForABoxByWhatItIs() {
        FakeSerialTree tree;
        QVERIFY(tree.plugUsb("ttyUSB1"));
        auto m = makeManager(tree);
        m->refreshPorts();
        const QString identity = identityOf(*m, tree.node("ttyUSB1"));
        QVERIFY(!identity.isEmpty());
        QVERIFY(tree.unplug("ttyUSB1"));
        PtyDevice* other =
            tree.plugUsb("ttyUSB0", UsbAdapter{.serial = "SOMEONE-ELSE", .usbPort = "1-3"});
        QVERIFY(other);

        m->connectOrWait(identity, tree.node("ttyUSB0"));
        QVERIFY(!m->isConnected());
        QVERIFY(m->isReconnecting());
        QCOMPARE(logMessages(*m),
                 QStringList{QStringLiteral("Waiting for ") + tree.node("ttyUSB0")});
        QCOMPARE(openDescriptorsOn(other->slavePath()), 0);

        PtyDevice* box = tree.plugUsb("ttyUSB2", UsbAdapter{.usbPort = "1-7"});
        QVERIFY(box);
        QTRY_VERIFY(m->isConnected());
        QCOMPARE(logMessages(*m).mid(1),
                 QStringList{QStringLiteral("Connected to ") + tree.node("ttyUSB2") +
                             QStringLiteral(" at 115200 baud")});
        QCOMPARE(m->lastConnectedIdentity(), identity);
        QCOMPARE(openDescriptorsOn(other->slavePath()), 0);
        QVERIFY(box->write("1"));
        QTRY_COMPARE(m->logEntries().back().message, received('1'));
    }

    // Two windows, two boxes: one is unplugged and comes back, the other is left alone.
    void twoBoxesOneUnplugged() {
        FakeSerialTree tree;
        QVERIFY(tree.plugUsb("ttyUSB0", UsbAdapter{.serial = "A", .usbPort = "1-1"}));
        PtyDevice* b = tree.plugUsb("ttyUSB1", UsbAdapter{.serial = "B", .usbPort = "1-2"});
        QVERIFY(b);
        auto first = makeManager(tree);
        auto second = makeManager(tree);
        first->refreshPorts();
        second->refreshPorts();
        first->setSelectedPort(tree.node("ttyUSB0"));
        second->setSelectedPort(tree.node("ttyUSB1"));
        first->connect();
        second->connect();
        QVERIFY(first->isConnected() && second->isConnected());
        const qsizetype secondStart = qsizetype(second->logEntries().size());
        const int heldOnB = openDescriptorsOn(b->slavePath());

        QVERIFY(tree.unplug("ttyUSB0"));
        QTRY_VERIFY(first->isReconnecting());
        PtyDevice* a = tree.plugUsb("ttyUSB2", UsbAdapter{.serial = "A", .usbPort = "1-1"});
        QVERIFY(a);
        QTRY_VERIFY(first->isConnected());
        QCOMPARE(first->logEntries().back().message,
                 QStringLiteral("Reconnected to ") + tree.node("ttyUSB2"));
        // Never tried the other box: a try would have met its lock and told so.
        QCOMPARE(logMessages(*first).filter(QStringLiteral("Failed")), QStringList{});

        QVERIFY(second->isConnected());
        QCOMPARE(second->selectedPort(), tree.node("ttyUSB1"));
        QCOMPARE(openDescriptorsOn(b->slavePath()), heldOnB);
        QVERIFY(b->write("2"));
        QVERIFY(a->write("1"));
        QTRY_COMPARE(logMessages(*second, secondStart), QStringList{received('2')});
        QTRY_COMPARE(first->logEntries().back().message, received('1'));
    }

    // A box held by another program or window fails with that reason, and is free for the
    // next open as soon as its holder lets go.
    void oneReaderPerBox() {
        FakeSerialTree tree;
        PtyDevice* box = tree.plugUsb("ttyUSB0");
        QVERIFY(box);
        const QString node = tree.node("ttyUSB0");
        auto m = makeManager(tree);
        m->refreshPorts();

        {
            LockHolder holder(node);
            QVERIFY(holder.waitUntilHeld());
            m->connect();
            QCOMPARE(logMessages(*m), (QStringList{QStringLiteral("Failed to open ") + node,
                                                   inUseBy(holder.pid())}));
            QVERIFY(!m->isConnected());
        }
        m->connect();
        QVERIFY(m->isConnected());

        auto other = makeManager(tree);
        other->refreshPorts();
        other->connect();
        QCOMPARE(logMessages(*other),
                 (QStringList{QStringLiteral("Failed to open ") + node,
                              QStringLiteral("In use by another window of this program: "
                                             "disconnect it there first.")}));
        // Let go in one window, taken in the other at once: the read loop winding down must
        // not keep the lock.
        m->disconnect();
        other->connect();
        QVERIFY(other->isConnected());
        QVERIFY(box->write("1"));
        QTRY_COMPARE(other->logEntries().back().message, received('1'));
    }

    // While the box is awaited, each reason for failing is told once, when it first occurs and
    // when it changes, not at every attempt.
    void reasonsWhileReconnectingAreToldOnce() {
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        FakeSerialTree tree;
        QVERIFY(tree.plugUsb("ttyUSB0"));
        const QString node = tree.node("ttyUSB0");
        auto m = makeManager(tree, 20ms);
        m->refreshPorts();
        m->connect();
        QVERIFY(tree.unplug("ttyUSB0"));
        QTRY_VERIFY(m->isReconnecting());
        const qsizetype start = qsizetype(m->logEntries().size());

        // Back, but another program got hold of it first.
        std::unique_ptr<LockHolder> holder;
        PtyDevice* box = tree.plugUsb("ttyUSB0", {}, [&](PtyDevice& device) {
            holder = std::make_unique<LockHolder>(device.slavePath());
            QVERIFY(holder->waitUntilHeld());
        });
        QVERIFY(box);
        const QStringList inUse{QStringLiteral("Failed to open ") + node, inUseBy(holder->pid())};
        QTRY_COMPARE(logMessages(*m, start), inUse);
        QTest::qWait(300); // a dozen attempts
        QCOMPARE(logMessages(*m, start), inUse);

        // Another reason: the node leads somewhere that cannot be opened as a device.
        QVERIFY(tree.pointNode("ttyUSB0", elsewhere.path()));
        holder->release();
        const QStringList notADevice{
            QStringLiteral("Failed to open ") + node,
            node + QStringLiteral(" is not a serial port: it is a directory.")};
        QTRY_COMPARE(logMessages(*m, start), inUse + notADevice);
        QTest::qWait(300);
        QCOMPARE(logMessages(*m, start), inUse + notADevice);

        QVERIFY(tree.pointNode("ttyUSB0", box->slavePath()));
        QTRY_VERIFY(m->isConnected());
        QCOMPARE(logMessages(*m, start),
                 inUse + notADevice + QStringList{QStringLiteral("Reconnected to ") + node});
    }

    // No event sources: the list and the reconnection still follow, at the timer's pace.
    void fallbackWithoutEvents() {
        FakeSerialTree tree;
        auto m = makeManager(tree, 20ms, false);
        m->refreshPorts();
        QVERIFY(tree.plugUsb("ttyUSB0"));
        QTRY_COMPARE(m->availablePorts(), QStringList{tree.node("ttyUSB0")});
        m->connect();
        QVERIFY(m->isConnected());
        QVERIFY(tree.unplug("ttyUSB0"));
        QTRY_VERIFY(m->isReconnecting());
        QTRY_VERIFY(m->availablePorts().isEmpty());
        PtyDevice* box = tree.plugUsb("ttyUSB1", UsbAdapter{.usbPort = "1-4"});
        QVERIFY(box);
        QTRY_VERIFY(m->isConnected());
        QCOMPARE(m->logEntries().back().message,
                 QStringLiteral("Reconnected to ") + tree.node("ttyUSB1"));
        QVERIFY(box->write("2"));
        QTRY_COMPARE(m->logEntries().back().message, received('2'));
    }
};

QTEST_MAIN(HotplugTest)
#include "test_hotplug.moc"

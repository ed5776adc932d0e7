#include "serial/PortDiscovery.h"
#include "support/FakeSerialTree.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// One entry of a fake /sys/class/tty. A null QString means the file is absent.
struct FakeTty {
    const char* name;
    bool hasDevice;
    QString type;
    QString uevent;
    QString expected; // the listed node under the /dev root, or empty when it must not be listed
    bool hasNode = true;
};

const QList<FakeTty>& fakeTtys() {
    static const QList<FakeTty> ttys = {
        {"ttyUSB0", true, {}, "MAJOR=188\nMINOR=0\nDEVNAME=ttyUSB0\n", "ttyUSB0"},
        {"ttyS0", true, "4\n", "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n", "ttyS0"},
        {"ttyS1", true, "0\n", "MAJOR=4\nMINOR=65\nDEVNAME=ttyS1\n", {}},
        {"ttyS2", true, "  0 ", {}, {}},
        {"tty5", false, {}, "MAJOR=4\nMINOR=5\nDEVNAME=tty5\n", {}},
        {"ptmx", false, {}, "DEVNAME=ptmx\n", {}},
        {"ttyACM0", true, {}, {}, "ttyACM0"},
        {"ttyMFD0", true, {}, "MAJOR=204\nMINOR=64\n", "ttyMFD0"},
        {"rfcomm0",
         true,
         {},
         "MAJOR=216\nDEVNAME=bluetooth/rfcomm0\nMINOR=0\n",
         "bluetooth/rfcomm0"},
        // In sysfs but without a node, as in a container that was given no devices.
        {"ttyUSB7", true, {}, "MAJOR=188\nMINOR=7\nDEVNAME=ttyUSB7\n", {}, false},
    };
    return ttys;
}

// Builds a class/tty directory in `dir` the way the kernel lays it out: one directory per tty,
// `device` a symbolic link to the parent device, `type` and `uevent` plain files; and a dev
// directory with a node for each entry that has one.
QString buildSysfs(const QTemporaryDir& dir, const QList<FakeTty>& ttys) {
    const QString root = dir.filePath("class/tty");
    QDir().mkpath(root);
    for (const FakeTty& tty : ttys) {
        if (tty.hasNode) {
            const QString devName = tty.uevent.contains("DEVNAME=bluetooth/")
                                        ? QStringLiteral("bluetooth/") + tty.name
                                        : QString(tty.name);
            if (!FakeSerialTree::writeFile(dir.filePath("dev/") + devName, {}))
                qFatal("cannot make the node of %s", tty.name);
        }
        const QString entry = root + '/' + tty.name;
        if (!QDir().mkpath(entry))
            qFatal("cannot create %s", qPrintable(entry));
        if (tty.hasDevice) {
            const QString device = dir.filePath(QStringLiteral("devices/") + tty.name);
            if (!QDir().mkpath(device) || !QFile::link(device, entry + "/device"))
                qFatal("cannot link %s", qPrintable(device));
        }
        const auto write = [&](const char* file, const QString& text) {
            if (text.isNull())
                return;
            QFile f(entry + '/' + file);
            if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) != text.toUtf8().size())
                qFatal("cannot write %s", qPrintable(f.fileName()));
        };
        write("type", tty.type);
        write("uevent", tty.uevent);
    }
    return root;
}

QStringList sorted(QStringList list) {
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

Q_DECLARE_METATYPE(UsbAdapter)

class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    void sysfsEntry_data();
    void sysfsEntry();
    void sysfsTree();
    void sysfsMissingRoot();
    void describesPorts_data();
    void describesPorts();
    void identityFollowsTheBox();
    void selection_data();
    void selection();
    void enumerateOnThisMachine();
};

void TestDiscovery::sysfsEntry_data() {
    QTest::addColumn<int>("index");
    for (int i = 0; i < fakeTtys().size(); ++i)
        QTest::newRow(fakeTtys()[i].name) << i;
}

QStringList listed(const QTemporaryDir& dir, const QList<FakeTty>& ttys) {
    return discovery::pathsOf(
        discovery::sysfsSerialPorts(buildSysfs(dir, ttys), dir.filePath("dev")));
}

// Each kind of entry on its own, so a wrong decision names the entry that caused it.
void TestDiscovery::sysfsEntry() {
    QFETCH(int, index);
    const FakeTty& tty = fakeTtys()[index];
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList expected =
        tty.expected.isEmpty() ? QStringList() : QStringList{dir.filePath("dev/") + tty.expected};
    QCOMPARE(listed(dir, {tty}), expected);
}

// All kinds side by side: a skipped entry must not end or disturb the walk, and the list comes
// sorted.
void TestDiscovery::sysfsTree() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList expected;
    for (const FakeTty& tty : fakeTtys()) {
        if (!tty.expected.isEmpty())
            expected.append(dir.filePath("dev/") + tty.expected);
    }
    QCOMPARE(listed(dir, fakeTtys()), sorted(expected));
}

void TestDiscovery::sysfsMissingRoot() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(discovery::sysfsSerialPorts(dir.filePath("absent"), dir.path()), QList<PortInfo>());

    QFile file(dir.filePath("plain"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(discovery::sysfsSerialPorts(file.fileName(), dir.path()), QList<PortInfo>());
}

void TestDiscovery::describesPorts_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<UsbAdapter>("adapter"); // vendor empty: a built-in port
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("identity");

    QTest::newRow("FTDI adapter") << "ttyUSB0" << UsbAdapter{} << "Buzzer Box (FTDI, BZ000001)"
                                  << "usb:0403:6001:BZ000001:1.0";
    UsbAdapter arduino{.vendor = "2341",
                       .product = "0043",
                       .serial = "75630313",
                       .manufacturer = "Arduino (www.arduino.cc)",
                       .productName = {},
                       .usbPort = "3-1",
                       .acm = true};
    QTest::newRow("CDC ACM without a product name")
        << "ttyACM0" << arduino << "USB device 2341:0043 (Arduino (www.arduino.cc), 75630313)"
        << "usb:2341:0043:75630313:1.0";
    UsbAdapter ch340{.vendor = "1a86",
                     .product = "7523",
                     .serial = {},
                     .manufacturer = {},
                     .productName = "USB Serial",
                     .usbPort = "1-1.4"};
    QTest::newRow("no serial number: the socket") << "ttyUSB1" << ch340 << "USB Serial"
                                                  << "usb-port:1-1.4:1a86:7523:1.0";
    UsbAdapter odd{.manufacturer = "Buzz", .productName = "Buzz"};
    odd.serial = QStringLiteral("  AB\x01\tCD\n");
    QTest::newRow("strings made fit for one line, no repeats")
        << "ttyUSB2" << odd << "Buzz (AB\\x01 CD)"
        << "usb:0403:6001:AB\\x01 CD:1.0";
    QTest::newRow("built-in") << "ttyS0" << UsbAdapter{.vendor = {}} << ""
                              << "";
}

void TestDiscovery::describesPorts() {
    QFETCH(QString, name);
    QFETCH(UsbAdapter, adapter);
    QFETCH(QString, description);
    QFETCH(QString, identity);
    FakeSerialTree tree;
    QVERIFY(tree.isValid());
    PtyDevice* device =
        adapter.vendor.isEmpty() ? tree.plugBuiltIn(name) : tree.plugUsb(name, adapter);
    QVERIFY(device);
    const QList<PortInfo> ports = discovery::sysfsSerialPorts(tree.sysfsRoot(), tree.devRoot());
    QCOMPARE(ports.size(), 1);
    QCOMPARE(ports[0].path, tree.node(name));
    QCOMPARE(ports[0].description, description);
    QCOMPARE(ports[0].identity, identity);
    QCOMPARE(ports[0].isUsb, !adapter.vendor.isEmpty());
    // The number of the device behind the node.
    const int fd = ::open(QFile::encodeName(tree.node(name)).constData(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    struct stat st {};
    QCOMPARE(::fstat(fd, &st), 0);
    ::close(fd);
    QCOMPARE(ports[0].deviceNumber,
             QStringLiteral("%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev)));
}

// The same box under another name, as after a replug, is the same box; another of the same
// model is not.
void TestDiscovery::identityFollowsTheBox() {
    FakeSerialTree tree;
    QVERIFY(tree.plugUsb("ttyUSB0"));
    const QString first = discovery::sysfsSerialPorts(tree.sysfsRoot(), tree.devRoot())[0].identity;
    QVERIFY(tree.unplug("ttyUSB0"));
    QVERIFY(discovery::sysfsSerialPorts(tree.sysfsRoot(), tree.devRoot()).isEmpty());
    QVERIFY(tree.plugUsb("ttyUSB3", UsbAdapter{.usbPort = "1-4"}));
    QVERIFY(tree.plugUsb("ttyUSB0", UsbAdapter{.serial = "BZ000002", .usbPort = "1-2"}));
    const QList<PortInfo> ports = discovery::sysfsSerialPorts(tree.sysfsRoot(), tree.devRoot());
    QCOMPARE(discovery::pathsOf(ports), (QStringList{tree.node("ttyUSB0"), tree.node("ttyUSB3")}));
    QCOMPARE(ports[1].identity, first);
    QVERIFY(ports[0].identity != first);
}

void TestDiscovery::selection_data() {
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("expected");

    const QString appleFilter = "/dev/cu.";
    const QString linuxFilter = "/dev/";
    QTest::newRow("none") << QStringList() << appleFilter << QStringList();
    QTest::newRow("apple: call-out nodes only, anywhere in the text")
        << QStringList{"/dev/tty.x", "something/dev/cu.x", "/dev/cu.b",
                       "/DEV/CU.y",  "/dev/CU.z",          "/dev/cu"}
        << appleFilter << QStringList{"/dev/cu.b", "something/dev/cu.x"};
    QTest::newRow("linux: every node under /dev")
        << QStringList{"/dev/ttyUSB1", "/sys/class/tty/ttyS0", "/dev/ttyACM0", "dev/ttyS0"}
        << linuxFilter << QStringList{"/dev/ttyACM0", "/dev/ttyUSB1"};
    QTest::newRow("a path before its extensions")
        << QStringList{"/dev/cu.x2", "/dev/cu.x", "/dev/cu.x-"} << appleFilter
        << QStringList{"/dev/cu.x", "/dev/cu.x-", "/dev/cu.x2"};
    QTest::newRow("upper case before lower case")
        << QStringList{"/dev/cu.b", "/dev/cu.a", "/dev/cu.B", "/dev/cu.A"} << appleFilter
        << QStringList{"/dev/cu.A", "/dev/cu.B", "/dev/cu.a", "/dev/cu.b"};
    QTest::newRow("duplicates kept")
        << QStringList{"/dev/x", "/dev/a", "/dev/x", "/dev/a"} << linuxFilter
        << QStringList{"/dev/a", "/dev/a", "/dev/x", "/dev/x"};
    // UTF-16 order would put the surrogate pair of U+1F600 before U+FF21.
    QTest::newRow("code points above the BMP")
        << QStringList{QString::fromUtf8("/dev/cu.\U0001F600"), QString::fromUtf8("/dev/cu.\uFF21")}
        << appleFilter
        << QStringList{QString::fromUtf8("/dev/cu.\uFF21"),
                       QString::fromUtf8("/dev/cu.\U0001F600")};
    // A decomposed é equals the precomposed one (both after "f"); equal keys keep their order and
    // each path comes back as given.
    const QString decomposed = QString::fromUtf8("/dev/cu.e\u0301");
    const QString precomposed = QString::fromUtf8("/dev/cu.\u00e9");
    QTest::newRow("canonical form, stable")
        << QStringList{decomposed, "/dev/cu.f", precomposed} << appleFilter
        << QStringList{"/dev/cu.f", decomposed, precomposed};
    QTest::newRow("canonical form, stable, reversed")
        << QStringList{precomposed, "/dev/cu.f", decomposed} << appleFilter
        << QStringList{"/dev/cu.f", precomposed, decomposed};
    // Enough equal keys that an unstable sort would reorder them.
    QStringList many, first, last;
    for (int i = 0; i < 60; ++i) {
        const QString path = i % 3 == 0   ? QString("/dev/cu.f")
                             : i % 3 == 1 ? decomposed
                                          : precomposed;
        many.append(path);
        (path == "/dev/cu.f" ? first : last).append(path);
    }
    QTest::newRow("stable among many equal keys") << many << appleFilter << first + last;
}

void TestDiscovery::selection() {
    QFETCH(QStringList, candidates);
    QFETCH(QString, filter);
    QFETCH(QStringList, expected);
    QCOMPARE(discovery::selectSerialPorts(candidates, filter), expected);
}

// Whatever serial hardware this machine has, the manager's list holds /dev nodes in order and,
// on Linux, drops none of what sysfs reports.
void TestDiscovery::enumerateOnThisMachine() {
    const QStringList ports = discovery::enumerateSerialPorts();
    for (const QString& port : ports)
        QVERIFY2(port.startsWith("/dev/"), qPrintable(port));
    QVERIFY(std::is_sorted(ports.begin(), ports.end()));
#ifndef __APPLE__
    QCOMPARE(ports, discovery::pathsOf(discovery::sysfsSerialPorts()));
#endif
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"

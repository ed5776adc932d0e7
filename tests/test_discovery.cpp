#include "manager/SerialPortManager.h"
#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

// One entry of a fake /sys/class/tty. A null QString means the file is absent.
struct FakeTty {
    const char* name;
    bool hasDevice;
    QString type;
    QString uevent;
    QString expected; // the listed path, or empty when the entry must not be listed
};

const QList<FakeTty>& fakeTtys() {
    static const QList<FakeTty> ttys = {
        {"ttyUSB0", true, {}, "MAJOR=188\nMINOR=0\nDEVNAME=ttyUSB0\n", "/dev/ttyUSB0"},
        {"ttyS0", true, "4\n", "MAJOR=4\nMINOR=64\nDEVNAME=ttyS0\n", "/dev/ttyS0"},
        {"ttyS1", true, "0\n", "MAJOR=4\nMINOR=65\nDEVNAME=ttyS1\n", {}},
        {"ttyS2", true, "  0 ", {}, {}},
        {"tty5", false, {}, "MAJOR=4\nMINOR=5\nDEVNAME=tty5\n", {}},
        {"ptmx", false, {}, "DEVNAME=ptmx\n", {}},
        {"ttyACM0", true, {}, {}, "/dev/ttyACM0"},
        {"ttyMFD0", true, {}, "MAJOR=204\nMINOR=64\n", "/dev/ttyMFD0"},
        {"rfcomm0",
         true,
         {},
         "MAJOR=216\nDEVNAME=bluetooth/rfcomm0\nMINOR=0\n",
         "/dev/bluetooth/rfcomm0"},
    };
    return ttys;
}

// Builds a class/tty directory in `dir` the way the kernel lays it out: one directory per tty,
// `device` a symbolic link to the parent device, `type` and `uevent` plain files.
QString buildSysfs(const QTemporaryDir& dir, const QList<FakeTty>& ttys) {
    const QString root = dir.filePath("class/tty");
    for (const FakeTty& tty : ttys) {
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

class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    void sysfsEntry_data();
    void sysfsEntry();
    void sysfsTree();
    void sysfsMissingRoot();
    void selection_data();
    void selection();
    void enumerateOnThisMachine();
};

void TestDiscovery::sysfsEntry_data() {
    QTest::addColumn<int>("index");
    for (int i = 0; i < fakeTtys().size(); ++i)
        QTest::newRow(fakeTtys()[i].name) << i;
}

// Each kind of entry on its own, so a wrong decision names the entry that caused it.
void TestDiscovery::sysfsEntry() {
    QFETCH(int, index);
    const FakeTty& tty = fakeTtys()[index];
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList expected = tty.expected.isEmpty() ? QStringList() : QStringList{tty.expected};
    QCOMPARE(discovery::sysfsSerialPortCandidates(buildSysfs(dir, {tty})), expected);
}

// All kinds side by side: a skipped entry must not end or disturb the walk.
void TestDiscovery::sysfsTree() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList expected;
    for (const FakeTty& tty : fakeTtys()) {
        if (!tty.expected.isEmpty())
            expected.append(tty.expected);
    }
    QCOMPARE(sorted(discovery::sysfsSerialPortCandidates(buildSysfs(dir, fakeTtys()))),
             sorted(expected));
}

void TestDiscovery::sysfsMissingRoot() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QCOMPARE(discovery::sysfsSerialPortCandidates(dir.filePath("absent")), QStringList());

    QFile file(dir.filePath("plain"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QCOMPARE(discovery::sysfsSerialPortCandidates(file.fileName()), QStringList());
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
    const QStringList ports = SerialPortManager::enumerateSerialPorts();
    for (const QString& port : ports)
        QVERIFY2(port.startsWith("/dev/"), qPrintable(port));
    QVERIFY(std::is_sorted(ports.begin(), ports.end()));
#ifndef __APPLE__
    QCOMPARE(ports, sorted(discovery::sysfsSerialPortCandidates()));
#endif
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"

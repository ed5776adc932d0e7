// Which port is chosen as ports come and go, on the plain PortChoice: the user's choice, the
// defaults (the remembered box, else the first USB adapter, else the first port) and when a
// default gives way.
#include "manager/PortChoice.h"

#include <QTest>

namespace {

// "ttyUSB0:usb:A" is a USB adapter with identity "A" at /dev/ttyUSB0; "ttyS0" a built-in port.
QList<PortInfo> ports(const QStringList& specs) {
    QList<PortInfo> list;
    for (const QString& spec : specs) {
        const QStringList parts = spec.split(u':');
        PortInfo info;
        info.path = QStringLiteral("/dev/") + parts[0];
        info.isUsb = parts.size() > 1 && parts[1] == QLatin1String("usb");
        info.identity = parts.value(2);
        list << info;
    }
    return list;
}

QString node(const QString& name) {
    return name.isEmpty() || name.startsWith(u'/') ? name : QStringLiteral("/dev/") + name;
}

} // namespace

class PortChoiceTest : public QObject {
    Q_OBJECT
private slots:
    void choice_data() {
        QTest::addColumn<QStringList>("before");   // the ports listed first
        QTest::addColumn<QString>("preferred");    // identity, or "path:NAME"; empty: none
        QTest::addColumn<QString>("userChoice");   // made after the first listing; empty: none
        QTest::addColumn<bool>("connected");       // the choice was connected to
        QTest::addColumn<QString>("chosenBefore"); // after the first listing (and the choice)
        QTest::addColumn<QStringList>("after");    // the ports listed next
        QTest::addColumn<QString>("chosenAfter");

        QTest::newRow("nothing listed") << QStringList{} << ""
                                        << "" << false << "" << QStringList{} << "";
        QTest::newRow("the first USB adapter over a built-in port")
            << QStringList{"ttyS0", "ttyUSB0:usb", "ttyUSB1:usb"} << ""
            << "" << false << "ttyUSB0" << QStringList{"ttyS0", "ttyUSB0:usb", "ttyUSB1:usb"}
            << "ttyUSB0";
        QTest::newRow("the first port when none is USB")
            << QStringList{"ttyS0", "ttyS1"} << ""
            << "" << false << "ttyS0" << QStringList{"ttyS0", "ttyS1"} << "ttyS0";
        QTest::newRow("the remembered box by identity, wherever it is")
            << QStringList{"ttyUSB0:usb:A", "ttyUSB1:usb:B"} << "B"
            << "" << false << "ttyUSB1" << QStringList{"ttyUSB0:usb:B", "ttyUSB1:usb:A"}
            << "ttyUSB0";
        QTest::newRow("the remembered box by path, having no identity")
            << QStringList{"ttyS0", "ttyS1", "ttyUSB0:usb:A"} << "path:ttyS1"
            << "" << false << "ttyS1" << QStringList{"ttyS0", "ttyS1", "ttyUSB0:usb:A"} << "ttyS1";
        QTest::newRow("a default gives way to a USB adapter plugged in")
            << QStringList{"ttyS0"} << ""
            << "" << false << "ttyS0" << QStringList{"ttyS0", "ttyUSB0:usb"} << "ttyUSB0";
        QTest::newRow("a default gives way to the remembered box plugged in")
            << QStringList{"ttyUSB0:usb:A"} << "B"
            << "" << false << "ttyUSB0" << QStringList{"ttyUSB0:usb:A", "ttyUSB1:usb:B"}
            << "ttyUSB1";
        QTest::newRow("the user's choice stays while listed")
            << QStringList{"ttyS0", "ttyUSB0:usb"} << "B"
            << "ttyS0" << false << "ttyS0" << QStringList{"ttyS0", "ttyUSB0:usb", "ttyUSB1:usb:B"}
            << "ttyS0";
        QTest::newRow("a default connected to stays")
            << QStringList{"ttyS0"} << ""
            << "" << true << "ttyS0" << QStringList{"ttyS0", "ttyUSB0:usb"} << "ttyS0";
        QTest::newRow("the user's choice gone: the default")
            << QStringList{"ttyS0", "ttyUSB0:usb"} << ""
            << "ttyS0" << false << "ttyS0" << QStringList{"ttyS1", "ttyUSB0:usb"} << "ttyUSB0";
        QTest::newRow("a path typed that is not listed stays for good")
            << QStringList{"ttyUSB0:usb"} << ""
            << "/tmp/pty-box" << false << "/tmp/pty-box"
            << QStringList{"ttyUSB0:usb", "ttyUSB1:usb"} << "/tmp/pty-box";
        QTest::newRow("everything unplugged") << QStringList{"ttyUSB0:usb"} << ""
                                              << "" << false << "ttyUSB0" << QStringList{} << "";
    }
    void choice() {
        QFETCH(QStringList, before);
        QFETCH(QString, preferred);
        QFETCH(QString, userChoice);
        QFETCH(bool, connected);
        QFETCH(QString, chosenBefore);
        QFETCH(QStringList, after);
        QFETCH(QString, chosenAfter);

        PortChoice choice;
        if (preferred.startsWith(QLatin1String("path:")))
            choice.setPreferredBox({}, node(preferred.mid(5)));
        else
            choice.setPreferredBox(preferred, {});
        choice.setPorts(ports(before));
        choice.chooseDefault();
        if (!userChoice.isEmpty())
            choice.choose(node(userChoice), false);
        if (connected)
            choice.keepSelection();
        QCOMPARE(choice.selected(), node(chosenBefore));
        choice.setPorts(ports(after));
        choice.chooseDefault();
        QCOMPARE(choice.selected(), node(chosenAfter));
    }

    // What changed, as the manager announces it: the paths, or only what a listed port is.
    void changes() {
        PortChoice choice;
        PortChoice::Changes changes = choice.setPorts(ports({"ttyUSB0:usb:A"}));
        QVERIFY(changes.paths && changes.ports);
        QCOMPARE(choice.paths(), QStringList{"/dev/ttyUSB0"});
        changes = choice.setPorts(ports({"ttyUSB0:usb:A"}));
        QVERIFY(!changes.paths && !changes.ports);
        changes = choice.setPorts(ports({"ttyUSB0:usb:B"})); // another box took the path
        QVERIFY(!changes.paths && changes.ports);
        QCOMPARE(choice.listedIdentity("/dev/ttyUSB0"), QStringLiteral("B"));
        QCOMPARE(choice.listedIdentity("/dev/ttyUSB1"), QString());
        QVERIFY(choice.isListed("/dev/ttyUSB0"));
        QVERIFY(!choice.isListed("/dev/ttyUSB1"));
        QVERIFY(choice.choose("/dev/ttyUSB0", false));
        QVERIFY(!choice.choose("/dev/ttyUSB0", false)); // no change the second time
    }
};

QTEST_APPLESS_MAIN(PortChoiceTest)
#include "test_port_choice.moc"

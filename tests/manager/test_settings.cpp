// Remembered settings: what is kept from one manager to the next, which box is remembered,
// files that cannot be used.
#include "manager/SerialPortManager.h"
#include "manager/Settings.h"
#include "support/FakeSerialTree.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A manager that lists `ports` (changeable), with its settings in `configDir`, as the window
// and the headless run make them: settings first, handed in before the first refresh.
struct Rig {
    Rig(const QString& configDir, QStringList initialPorts) : ports(std::move(initialPorts)) {
        SerialPortManager::Options options;
        options.portSource = [this] { return ports; };
        manager = std::make_unique<SerialPortManager>(options);
        settings = new Settings(configDir, manager.get());
        settings->restoreInto(*manager);
    }
    SerialPortManager& operator*() const { return *manager; }
    SerialPortManager* operator->() const { return manager.get(); }

    QStringList ports;
    std::unique_ptr<SerialPortManager> manager;
    Settings* settings = nullptr;
};

QByteArray fileText(const QString& configDir) {
    QFile file(Settings::filePathIn(configDir));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& configDir, const QByteArray& text) {
    const QString path = Settings::filePathIn(configDir);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
}

const QStringList twoBoxes{QStringLiteral("/dev/ttyUSB0"), QStringLiteral("/dev/ttyUSB1")};

} // namespace

class SettingsTest : public QObject {
    Q_OBJECT
private slots:
    void choicesOutliveTheManager() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            Rig first(dir.path(), twoBoxes);
            QVERIFY(first->logEntries().empty()); // nothing saved yet, nothing to complain of
            first->refreshPorts();
            first->setSelectedPort(QStringLiteral("/dev/ttyUSB1"));
            first->setSelectedBaudRate(9600);
            // A comma is QSettings' list syntax; the prefix must come back as the same text.
            first->setUrlPrefix(QStringLiteral("http://127.0.0.1:8080/quiz,night"));
            first->setPlaySoundLocally(false);
            first->setMakeApiRequest(false);
            first->appendLog(QStringLiteral("not kept"), LogEntryType::info);
            // On disk soon after the change, not only when the manager goes.
            QTRY_VERIFY(fileText(dir.path()).contains("makeApiRequest=false"));
        }
        const QByteArray text = fileText(dir.path());
        QVERIFY2(text.contains("path=/dev/ttyUSB1") && text.contains("identity="), text);
        QVERIFY2(!text.contains("not kept"), text);

        Rig second(dir.path(), twoBoxes);
        QCOMPARE(second->selectedBaudRate(), 9600);
        QCOMPARE(second->urlPrefix(), QStringLiteral("http://127.0.0.1:8080/quiz,night"));
        QVERIFY(!second->playSoundLocally());
        QVERIFY(!second->makeApiRequest());
        QVERIFY(second->logEntries().empty());
        second->refreshPorts(); // keeps the remembered box, not the first one listed
        QCOMPARE(second->selectedPort(), QStringLiteral("/dev/ttyUSB1"));
    }

    // Within one process QSettings hands back the values as they were set; a later run reads
    // them from the file's text.
    void readsTheFileOfAnotherRun() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        writeFile(dir.path(), "[General]\nbaudRate=9600\nmakeApiRequest=false\n"
                              "playSoundLocally=false\nurlPrefix=\"http://127.0.0.1:8080/a,b\"\n\n"
                              "[box]\nidentity=\npath=/dev/ttyUSB1\n");
        Rig rig(dir.path(), twoBoxes);
        QCOMPARE(logMessages(*rig), QStringList());
        QCOMPARE(rig->selectedBaudRate(), 9600);
        QCOMPARE(rig->urlPrefix(), QStringLiteral("http://127.0.0.1:8080/a,b"));
        QVERIFY(!rig->playSoundLocally());
        QVERIFY(!rig->makeApiRequest());
        rig->refreshPorts();
        QCOMPARE(rig->selectedPort(), QStringLiteral("/dev/ttyUSB1"));
    }

    void noFileGivesTheDefaults() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Rig rig(dir.path(), twoBoxes);
        QCOMPARE(rig->selectedBaudRate(), 115200);
        QCOMPARE(rig->urlPrefix(), SerialPortManager::defaultUrlPrefix);
        QVERIFY(rig->playSoundLocally());
        QVERIFY(rig->makeApiRequest());
        QVERIFY(rig->logEntries().empty());
        rig->refreshPorts();
        QCOMPARE(rig->selectedPort(), QStringLiteral("/dev/ttyUSB0"));
        QVERIFY(rig.settings->rememberedBoxPath().isEmpty());
    }

    // While the remembered box is away, a refresh falls back on another port; quitting then
    // must not make that port the remembered one.
    void fallbackIsNotRemembered() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString builtIn = QStringLiteral("/dev/ttyS0");
        const QString box = QStringLiteral("/dev/ttyUSB1");
        {
            Rig picked(dir.path(), {builtIn, box});
            picked->refreshPorts();
            QCOMPARE(picked->selectedPort(), builtIn); // the first listed: not remembered
            picked->setSelectedPort(box);
        }
        {
            Rig boxAway(dir.path(), {builtIn});
            boxAway->refreshPorts();
            QCOMPARE(boxAway->selectedPort(), builtIn);
            boxAway.ports = {builtIn, QStringLiteral("/dev/ttyUSB7")};
            boxAway->refreshPorts(); // still the fallback, and still not a choice
        }
        Rig boxBack(dir.path(), {builtIn, box});
        boxBack->refreshPorts();
        QCOMPARE(boxBack->selectedPort(), box);
    }

    // Connecting to the port a refresh preselected makes it the chosen box.
    void connectingRemembersThePort() {
        PtyDevice device;
        QVERIFY(device.isValid());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            Rig rig(dir.path(), {device.slavePath()});
            rig->setPlaySoundLocally(false);
            rig->setMakeApiRequest(false);
            rig->refreshPorts();
            rig->connect();
            QVERIFY(rig->isConnected());
            rig->disconnect();
        }
        Rig next(dir.path(), {QStringLiteral("/dev/ttyACM0"), device.slavePath()});
        next->refreshPorts();
        QCOMPARE(next->selectedPort(), device.slavePath());
    }

    // The box is remembered by what it is: at the next start it is chosen under whatever name
    // it has now, not the first adapter listed.
    void boxRememberedByIdentity() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const UsbAdapter box;
        const UsbAdapter other{.serial = QStringLiteral("OTHER001"),
                               .productName = QStringLiteral("Cable"),
                               .usbPort = QStringLiteral("1-4")};
        {
            FakeSerialTree tree;
            QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB0"), other));
            QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB1"), box));
            SerialPortManager m(optionsOnTree(tree));
            Settings settings(dir.path());
            settings.restoreInto(m);
            m.setPlaySoundLocally(false);
            m.setMakeApiRequest(false);
            m.refreshPorts();
            m.setSelectedPort(tree.node(QStringLiteral("ttyUSB1")));
            m.connect();
            QVERIFY(m.isConnected());
            QVERIFY(!m.lastConnectedIdentity().isEmpty());
        }
        QVERIFY2(fileText(dir.path()).contains("BZ000001"), fileText(dir.path()));

        FakeSerialTree tree;
        QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB0"), other));
        QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB2"), box));
        SerialPortManager m(optionsOnTree(tree));
        Settings settings(dir.path());
        settings.restoreInto(m);
        m.refreshPorts();
        QCOMPARE(m.selectedPort(), tree.node(QStringLiteral("ttyUSB2")));
    }

    void unusableFile_data() {
        QTest::addColumn<QByteArray>("content"); // null: a directory in the file's place
        QTest::addColumn<QString>("complaint");  // %1: the file's path
        QTest::addColumn<bool>("apiRequest");
        QTest::addColumn<bool>("writable");

        static const char damaged[] = "\x00\x01\xff\xfe[General\nbaudRate\n=9600\n";
        QTest::newRow("damaged") << QByteArray(damaged, sizeof damaged - 1)
                                 << QStringLiteral("The settings file %1 is damaged; using the "
                                                   "defaults")
                                 << true << true;
        QTest::newRow("unreadable")
            << QByteArray()
            << QStringLiteral("Cannot read the settings file %1; using the defaults") << true
            << false;
        // The usable value stays; each of the others falls back on its default.
        QTest::newRow("values that make no sense")
            << QByteArray("[General]\nbaudRate=12345\nurlPrefix=a, b\nplaySoundLocally=yes\n"
                          "makeApiRequest=false\n")
            << QStringLiteral("The settings file %1 has unusable values for baudRate, urlPrefix, "
                              "playSoundLocally; using the defaults for them")
            << false << true;
    }
    void unusableFile() {
        QFETCH(QByteArray, content);
        QFETCH(QString, complaint);
        QFETCH(bool, apiRequest);
        QFETCH(bool, writable);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = Settings::filePathIn(dir.path());
        if (content.isNull())
            QVERIFY(QDir().mkpath(path));
        else
            writeFile(dir.path(), content);

        {
            Rig rig(dir.path(), twoBoxes);
            QCOMPARE(logMessages(*rig), QStringList{complaint.arg(path)});
            QCOMPARE(rig->logEntries().front().type, LogEntryType::error);
            QCOMPARE(rig->selectedBaudRate(), 115200);
            QCOMPARE(rig->urlPrefix(), SerialPortManager::defaultUrlPrefix);
            QVERIFY(rig->playSoundLocally());
            QCOMPARE(rig->makeApiRequest(), apiRequest);
            rig->refreshPorts();
            QCOMPARE(rig->selectedPort(), QStringLiteral("/dev/ttyUSB0"));
            rig->setSelectedBaudRate(19200); // saving over it must not fail or crash
        }

        Rig next(dir.path(), twoBoxes);
        if (!writable) {
            QCOMPARE(logMessages(*next), QStringList{complaint.arg(path)});
            QCOMPARE(next->selectedBaudRate(), 115200);
            return;
        }
        // The change replaced the file with a clean one; what was usable is still there.
        QCOMPARE(logMessages(*next), QStringList());
        QCOMPARE(next->selectedBaudRate(), 19200);
        QCOMPARE(next->makeApiRequest(), apiRequest);
    }
};

QTEST_MAIN(SettingsTest)
#include "test_settings.moc"

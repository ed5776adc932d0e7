// The hot-plug watcher on a temporary /dev: nodes made, changed and removed, and the by-id
// links, which come and go with their folder.
#include "serial/HotplugWatcher.h"
#include "support/FakeSerialTree.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

class HotplugWatcherTest : public QObject {
    Q_OBJECT
private slots:
    void watcherSeesNodesAndByIdLinks() {
        QTemporaryDir dev;
        QVERIFY(dev.isValid());
        HotplugWatcher watcher(dev.path());
        QVERIFY(watcher.watchesDevRoot());
        QSignalSpy changed(&watcher, &HotplugWatcher::devicesChanged);

        QVERIFY(FakeSerialTree::writeFile(dev.filePath("ttyUSB0"), {}));
        QTRY_VERIFY(changed.count() > 0);
        changed.clear();
        QVERIFY(QFile::setPermissions(dev.filePath("ttyUSB0"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                          QFile::WriteGroup));
        QTRY_VERIFY(changed.count() > 0);

        // by-id comes with the first device that has one and goes with the last, so it is
        // watched afresh each time it comes. A link there is seen by that watch alone.
        const QString link = dev.filePath("serial/by-id/usb-FTDI_Buzzer_Box_BZ000001-if00");
        for (int round = 0; round < 2; ++round) {
            QVERIFY(QDir(dev.path()).mkpath("serial/by-id"));
            QTRY_VERIFY(changed.count() > 0);
            QTest::qWait(50); // the events of making it, taken up
            changed.clear();
            QVERIFY(FakeSerialTree::link("../../ttyUSB0", link));
            QTRY_VERIFY(changed.count() > 0);
            QTest::qWait(50);
            changed.clear();
            QVERIFY(QFile::remove(link));
            QTRY_VERIFY(changed.count() > 0);
            QVERIFY(QDir(dev.filePath("serial")).removeRecursively());
        }

        HotplugWatcher nowhere(dev.filePath("absent"));
        QVERIFY(!nowhere.watchesDevRoot());
    }
};

QTEST_GUILESS_MAIN(HotplugWatcherTest)
#include "test_hotplug_watcher.moc"

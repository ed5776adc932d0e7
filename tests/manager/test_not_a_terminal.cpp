// A port whose path leads to something that is not a terminal (a file, a FIFO, a directory,
// /dev/zero and its kin): told once, never opened or read, no press, and waited for at the
// reconnect pace, as a box that is not there, until a terminal is there.
#include "manager/SerialPortManager.h"
#include "support/LogLines.h"
#include "support/PtyDevice.h"
#include "support/StandIns.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

#include <unistd.h>

using namespace std::chrono_literals;

class NotATerminalTest : public QObject {
    Q_OBJECT
private slots:
    void toldOnceNeverReadAndWaitedFor_data() {
        QTest::addColumn<int>("kind"); // a StandIn::Kind
        using Kind = StandIn::Kind;
        QTest::newRow("regular file") << int(Kind::regularFile);
        QTest::newRow("FIFO with a writer") << int(Kind::fifoWithWriter);
        QTest::newRow("directory") << int(Kind::directory);
        QTest::newRow("/dev/null") << int(Kind::nullDevice);
        QTest::newRow("/dev/zero") << int(Kind::zeroDevice);
        QTest::newRow("/dev/urandom") << int(Kind::randomDevice);
    }
    void toldOnceNeverReadAndWaitedFor() {
        QFETCH(int, kind);
        QTemporaryDir dir;
        QTemporaryDir devRoot; // hot-plug events from here alone
        QVERIFY(dir.isValid() && devRoot.isValid());
        StandIn standIn(StandIn::Kind(kind), dir.path());
        QVERIFY(standIn.isValid());
        const QString path = standIn.path();

        // Each attempt lists the ports first: the list's calls count the attempts.
        int attempts = 0;
        SerialPortManager::Options options;
        options.portSource = [&attempts] {
            ++attempts;
            return QStringList();
        };
        options.devRoot = devRoot.path();
        options.reconnectInterval = interval;
        SerialPortManager m(options);
        m.setPlaySoundLocally(false);
        m.setMakeApiRequest(false);
        QSignalSpy presses(&m, &SerialPortManager::pressRead);

        QElapsedTimer clock;
        clock.start();
        m.connectOrWait({}, path);
        const int first = attempts;
        QTRY_VERIFY(attempts >= first + ticks);
        // A hot-plug event tries at once, once: what is there is no terminal, and will not turn
        // into one in the moment after an event as a new node's mode does.
        QFile event(devRoot.filePath(QStringLiteral("ttyOTHER")));
        QVERIFY(event.open(QIODevice::WriteOnly));
        event.close();
        QTest::qWait(int(4 * interval.count()));
        const qint64 elapsed = clock.elapsed();
        const int made = attempts - first;

        const QStringList told{QStringLiteral("Failed to open ") + path,
                               path + QStringLiteral(" is not a serial port: it is ") +
                                   StandIn::kindText(StandIn::Kind(kind)) + QLatin1Char('.'),
                               QStringLiteral("Waiting for ") + path};
        QCOMPARE(logMessages(m), told);
        QCOMPARE(presses.size(), 0);
        QVERIFY(m.isReconnecting());
        QVERIFY(!m.isConnected());
        if (standIn.countsOpens())
            QCOMPARE(standIn.opens(), 0);
        if (StandIn::Kind(kind) == StandIn::Kind::fifoWithWriter)
            QCOMPARE(standIn.unread(), int(StandIn::presses.size()));
        // At the pace, and one for the event: a slower machine makes fewer, never more.
        QVERIFY2(made <= elapsed / interval.count() + 1 + 2,
                 qPrintable(QStringLiteral("%1 attempts in %2 ms").arg(made).arg(elapsed)));

        // A terminal where the path leads now is the box waited for.
        if (!path.startsWith(dir.path()))
            return; // a real device node, left alone
        PtyDevice device;
        QVERIFY(device.isValid());
        QVERIFY(StandIn::Kind(kind) == StandIn::Kind::directory ? QDir(path).removeRecursively()
                                                                : QFile::remove(path));
        QVERIFY(QFile::link(device.slavePath(), path));
        QTRY_VERIFY(m.isConnected());
        QCOMPARE(logMessages(m, told.size()), QStringList{QStringLiteral("Connected to ") + path +
                                                          QStringLiteral(" at 115200 baud")});
        QVERIFY(device.write("1"));
        QTRY_COMPARE(presses.size(), 1);
        m.disconnect();
    }

private:
    static constexpr std::chrono::milliseconds interval = 100ms;
    static constexpr int ticks = 6;
};

QTEST_GUILESS_MAIN(NotATerminalTest)
#include "test_not_a_terminal.moc"

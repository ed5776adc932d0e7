// The press record on a thread of its own: a disk that stops answering holds up neither the
// presses, nor their outcomes, nor quitting; what could not be written (a full disk, a queue
// that overflowed while the disk was stuck) is counted, said in the log, and marked in the file
// once writing works again; and the rows of one turn go to the file in one write.
#include "manager/PressRecord.h"
#include "manager/SerialPortManager.h"
#include "support/Csv.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/ScratchFilesystem.h"
#include "support/ThreadProbes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

namespace {

const QString blueAnswer = QStringLiteral(R"({"player":"Blue","clientsNotified":1})");

QList<QStringList> readRecord(const QString& directory) {
    QFile file(directory + u'/' + PressRecord::fileName(QDate::currentDate()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return parseCsv(QString::fromUtf8(file.readAll()));
}

// The presses the rows of a record stand for: those written, and those a marker row says could
// not be.
struct Told {
    quint64 written = 0;
    quint64 marked = 0;
    int markers = 0;
};

Told pressesIn(const QList<QStringList>& rows) {
    Told told;
    for (const QStringList& row : rows.mid(1)) {
        const quint64 presses = row.value(11).toULongLong();
        if (row.value(3) == PressRecord::notRecorded) {
            told.marked += presses;
            ++told.markers;
        } else {
            told.written += presses;
        }
    }
    return told;
}

struct Rig {
    PtyDevice device;
    HttpTestServer server;
    QStringList lastWords;
    std::unique_ptr<SerialPortManager> manager;
    qsizetype settled = 0; // outcomes, a run of presses counting each of them

    explicit Rig(const QString& recordDir) {
        server.setDefaultResponse({.body = blueAnswer.toUtf8()});
        SerialPortManager::Options options = optionsOnDevice(device);
        options.reconnectInterval = std::chrono::hours(1);
        options.pressRecordDirectory = recordDir;
        options.lastWords = [this](const QString& line) { lastWords << line; };
        manager = std::make_unique<SerialPortManager>(options);
        manager->setPlaySoundLocally(false);
        manager->setUrlPrefix(server.origin());
        manager->refreshPorts();
        manager->connect();
        QObject::connect(
            manager.get(), &SerialPortManager::pressSettled,
            [this](const NotificationOutcome& outcome) { settled += qsizetype(outcome.presses); });
    }
    // Presses alternate between the buttons: none of them a held button's repeat.
    bool press(const QByteArray& presses) {
        const qsizetype before = settled;
        return device.write(presses) &&
               QTest::qWaitFor([&] { return settled >= before + presses.size(); }, 20000);
    }
    QStringList problems() const {
        return logMessages(*manager).filter(QStringLiteral("The press record "));
    }
    // Quits as the program does, and says how long that took.
    qint64 quit() {
        QElapsedTimer quitting;
        quitting.start();
        manager.reset();
        return quitting.elapsed();
    }
};

// Presses of both buttons in turn, from `first` on.
QByteArray alternating(int presses, char first = '1') {
    QByteArray bytes;
    for (int i = 0; i < presses; ++i)
        bytes += (i % 2 == 0) == (first == '1') ? '1' : '2';
    return bytes;
}

} // namespace

class RecordThreadTest : public QObject {
    Q_OBJECT
private slots:
    // The record's disk stops answering (a frozen filesystem: every write blocks): presses go on
    // being sent and their outcomes logged; the log says the record has stalled, either because
    // a write has not returned for a while or because more rows wait than the queue holds (those
    // beyond it counted); quitting takes no longer than its bounded wait and says how many rows
    // were not written. Once the disk answers again, the rows that waited are written, and a
    // marker row stands for those that were left out: every press is accounted for.
    void aStalledDiskHoldsUpNothing_data() {
        QTest::addColumn<bool>("overflow");
        QTest::newRow("a write that does not return") << false;
        QTest::newRow("more rows than wait") << true;
    }
    void aStalledDiskHoldsUpNothing() {
        QFETCH(bool, overflow);
        ScratchFilesystem disk(ScratchFilesystem::Kind::ext2, 8 << 20);
        if (!disk.isMounted())
            QSKIP(qPrintable(QStringLiteral("no filesystem to freeze: ") + disk.why()));
        const QString recordDir = disk.path() + QStringLiteral("/tapwarden");
        Rig rig(recordDir);
        QVERIFY(rig.manager->isConnected());
        QVERIFY(rig.press("1"));
        QTRY_COMPARE(readRecord(recordDir).size(), 2);

        QVERIFY(disk.freeze());
        auto thaw = qScopeGuard([&] { disk.thaw(); });
        // The row of this press is taken by the record's thread, which then blocks in its write.
        QVERIFY(rig.press("2"));
        QCOMPARE(outcomeLines(logMessages(*rig.manager)).size(), 2);
        const QString stalled = QStringLiteral("The press record cannot be written to ") +
                                recordDir + QStringLiteral(": ");
        quint64 pressed = 2;
        if (overflow) {
            // Requests off, so that the presses end at once; each is a row of its own.
            rig.manager->setMakeApiRequest(false);
            // In pieces that a frame's lines hold, each in a frame of its own: every press is
            // handled as a press of its own, a row each, not counted into a run.
            const int presses = 8300;
            const int piece = 500;
            for (int sent = 0; sent < presses; sent += piece) {
                QVERIFY(rig.press(alternating(std::min(piece, presses - sent), '1')));
                QTest::qWait(20);
            }
            pressed += presses;
            // Said once, for whichever came first: the queue full, or the write's wait (on a
            // slow machine the presses may take a while to come through).
            QTRY_COMPARE(rig.problems().size(), 1);
            QVERIFY2(QStringList({stalled + QStringLiteral("writing it cannot keep up, and rows "
                                                           "are left out"),
                                  stalled + QStringLiteral("a write has not returned for 2 s (a "
                                                           "stalled disk or network folder?)")})
                         .contains(rig.problems()[0]),
                     qPrintable(rig.problems()[0]));
        } else {
            QTest::qWait(2200);
            QVERIFY(rig.press("1"));
            ++pressed;
            QTRY_COMPARE(rig.problems(),
                         QStringList{stalled + QStringLiteral("a write has not returned for 2 s "
                                                              "(a stalled disk or network "
                                                              "folder?)")});
            QCOMPARE(outcomeLines(logMessages(*rig.manager)).size(), 3);
        }

        // Quitting waits for the stuck write only so long, and tells what it leaves behind.
        const qint64 quitMs = rig.quit();
        QVERIFY2(quitMs < 5000, qPrintable(QString::number(quitMs)));
        const QString lost = QStringLiteral("%1 rows could not be written to the press record in ")
                                 .arg(pressed - 1) +
                             recordDir;
        QCOMPARE(rig.lastWords, QStringList{lost});

        // The disk answers again: the thread writes what it had, and marks what it left out.
        QVERIFY(disk.thaw());
        QTRY_COMPARE_WITH_TIMEOUT(pressesIn(readRecord(recordDir)).written +
                                      pressesIn(readRecord(recordDir)).marked,
                                  pressed, 20000);
        const QList<QStringList> rows = readRecord(recordDir);
        for (const QStringList& row : rows)
            QCOMPARE(row.size(), PressRecord::header.count(u',') + 1);
        QCOMPARE(pressesIn(rows).markers, overflow ? 1 : 0);
    }

    // The disk fills up: the rows that do not fit are counted, the problem is said once, and
    // once there is room again the file says how many rows are missing in a row of its own, and
    // the log says it too.
    void aFullDiskIsToldWhenThereIsRoomAgain() {
        ScratchFilesystem disk(ScratchFilesystem::Kind::tmpfs, 64 * 1024);
        if (!disk.isMounted())
            QSKIP(qPrintable(QStringLiteral("no filesystem to fill: ") + disk.why()));
        const QString recordDir = disk.path() + QStringLiteral("/tapwarden");
        Rig rig(recordDir);
        rig.manager->setMakeApiRequest(false);
        QVERIFY(rig.press("1"));
        QTRY_COMPARE(readRecord(recordDir).size(), 2);
        QFile filler(disk.path() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
        filler.close();

        // Presses until the record says it cannot take them (the file's last page may hold a
        // few more rows first).
        const QString full = QStringLiteral("The press record cannot be written to ") + recordDir +
                             u'/' + PressRecord::fileName(QDate::currentDate()) +
                             QStringLiteral(": ");
        quint64 pressed = 1;
        char button = '1';
        const auto next = [&] { return QByteArray(1, button = button == '1' ? '2' : '1'); };
        for (int i = 0; i < 200 && rig.problems().isEmpty(); ++i) {
            QVERIFY(rig.press(next()));
            ++pressed;
            QTest::qWait(5);
        }
        QTRY_COMPARE(rig.problems().size(), 1);
        QVERIFY2(rig.problems()[0].startsWith(full), qPrintable(rig.problems()[0]));
        QVERIFY(rig.press(next() + next()));
        pressed += 2;
        QTest::qWait(100);
        QCOMPARE(rig.problems().size(), 1);

        QVERIFY(QFile::remove(filler.fileName()));
        QVERIFY(rig.press(next()));
        ++pressed;
        QTRY_COMPARE(rig.problems().size(), 2);
        const QList<QStringList> rows = readRecord(recordDir);
        const Told told = pressesIn(rows);
        QCOMPARE(told.markers, 1);
        QCOMPARE(told.written + told.marked, pressed);
        QVERIFY(told.marked >= 3);
        QCOMPARE(rig.problems()[1],
                 QStringLiteral("The press record is written again: %1 rows could not be written")
                     .arg(told.marked));
        for (const QStringList& row : rows)
            QCOMPARE(row.size(), PressRecord::header.count(u',') + 1);
        QCOMPARE(rows.last().value(2), QString(QChar(button)));
        QCOMPARE(rows[rows.size() - 2].value(8),
                 QStringLiteral("%1 rows could not be written before this row").arg(told.marked));
        QVERIFY(rig.quit() < 5000);
        QCOMPARE(rig.lastWords, QStringList());
    }

    // A burst of presses the main thread takes in a few turns: their rows go to the file in as
    // many writes, not one each.
    void theRowsOfATurnGoInOneWrite() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Rig rig(dir.path());
        rig.manager->setMakeApiRequest(false);
        QVERIFY(rig.press("1"));
        QTRY_COMPARE(readRecord(dir.path()).size(), 2);
        const qint64 before = threadsWriteCalls(QStringLiteral("tapwarden-rec"));
        QVERIFY(before > 0);
        const int presses = 300;
        QVERIFY(rig.press(alternating(presses, '2')));
        QTRY_COMPARE(readRecord(dir.path()).size(), 2 + presses);
        const qint64 writes = threadsWriteCalls(QStringLiteral("tapwarden-rec")) - before;
        QVERIFY2(writes >= 1 && writes <= 10, qPrintable(QString::number(writes)));
    }
};

QTEST_MAIN(RecordThreadTest)
#include "test_record_thread.moc"

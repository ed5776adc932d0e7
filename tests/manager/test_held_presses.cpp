// A held or chattering button: its presses closer together than a finger can press are still
// each sent, in order, and counted; but the log and the record tell those that ended alike
// together, a line and a row with their count. A person's presses (30 ms or more apart), the
// first press of each question and a press of the other button are each told as always.
#include "manager/HeldPresses.h"
#include "manager/PressRecord.h"
#include "manager/SerialPortManager.h"
#include "support/Csv.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/ThreadedHttpServer.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace std::chrono_literals;

class HeldPressesTest : public QObject {
    Q_OBJECT
private slots:
    // A person presses three times, then holds "1" down on a box that repeats it every
    // millisecond ("1\r\n"), and the host goes to the next question while it is held.
    void aHeldButtonIsToldTogether() {
        ThreadedHttpServer server;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PtyDevice device;
        SerialPortManager::Options options = optionsOnDevice(device);
        options.reconnectInterval = std::chrono::hours(1);
        options.pressRecordDirectory = dir.path();
        auto m = std::make_unique<SerialPortManager>(options);
        m->setPlaySoundLocally(false);
        m->setUrlPrefix(server.origin());
        m->refreshPorts();
        m->connect();
        QVERIFY(m->isConnected());
        std::vector<PressEvent> read;
        QObject::connect(m.get(), &SerialPortManager::pressRead,
                         [&](const PressEvent& press) { read.push_back(press); });
        quint64 settled = 0;
        QObject::connect(m.get(), &SerialPortManager::pressSettled,
                         [&](const NotificationOutcome& outcome) { settled += outcome.presses; });
        const qsizetype start = qsizetype(m->logEntries().size());

        for (const char* press : {"1", "2", "1"}) {
            QVERIFY(device.write(press));
            QTest::qWait(60);
        }
        QTRY_COMPARE(settled, quint64(3));
        const int held = 400;
        for (int i = 0; i < held; ++i) {
            // Written here, so that the next question comes between two repeats.
            if (i == held / 2)
                m->nextQuestion();
            QVERIFY(device.write("1\r\n"));
            QTest::qWait(1);
        }
        const quint64 pressed = 3 + quint64(held);
        QTRY_COMPARE_WITH_TIMEOUT(settled, pressed, 20000);
        // Each press went to the server, as any press does.
        QTRY_COMPARE(server.arrivalCount(), size_t(pressed));
        QCOMPARE(read.size(), size_t(pressed));

        // Which presses repeat the one before them: the same button and question, under 30 ms
        // after it. The others are a person's (or, where the machine paused the writer, taken
        // for one), and the first press of the second question is among them.
        QSet<quint64> repeats;
        for (size_t i = 1; i < read.size(); ++i)
            if (read[i].button == read[i - 1].button && read[i].question == read[i - 1].question &&
                read[i].readAtNs - read[i - 1].readAtNs < HeldPresses::repeatGapNs)
                repeats << read[i].sequence;
        const auto firstOfQuestion2 =
            std::find_if(read.begin(), read.end(), [](const auto& p) { return p.question == 2; });
        QVERIFY(firstOfQuestion2 != read.end() && firstOfQuestion2 != read.begin());
        QVERIFY(!repeats.contains(firstOfQuestion2->sequence));
        QVERIFY2(firstOfQuestion2->readAtNs - (firstOfQuestion2 - 1)->readAtNs <
                     HeldPresses::repeatGapNs,
                 "the next question came in a pause of the held button");
        QVERIFY(repeats.size() > held / 2);

        // The log: a line for each press that is no repeat, as always; the repeats in lines of
        // their own, each with the count of those it stands for, at most one a second a
        // question.
        const QString notified = QStringLiteral("-> Server notified: player Blue (3 SSE clients)");
        const QRegularExpression together(
            QStringLiteral("^Received: '1' \\(0x31\\) (\\d+) times in \\d+\\.\\d{3} s, a held or "
                           "chattering button: ") +
            QRegularExpression::escape(notified) + u'$');
        const auto toldTogether = [&] {
            quint64 presses = 0;
            for (const QString& line : logMessages(*m, start))
                if (const auto match = together.match(line); match.hasMatch())
                    presses += match.captured(1).toULongLong();
            return presses;
        };
        const auto toldAlone = [&] {
            const QStringList lines = logMessages(*m, start);
            return quint64(lines.count(received('1')) + lines.count(received('2')));
        };
        QTRY_COMPARE_WITH_TIMEOUT(toldAlone() + toldTogether(), pressed, 10000);
        const QStringList lines = logMessages(*m, start);
        const qsizetype alone = qsizetype(toldAlone());
        QCOMPARE(lines.count(notified), alone);
        QVERIFY(alone >= qsizetype(pressed) - repeats.size());
        QVERIFY(alone <= qsizetype(pressed) - repeats.size() + 10);
        QVERIFY2(lines.filter(together).size() <= 10, qPrintable(lines.join(u'\n')));

        // The record: every press counted, in rows of the presses told alone and rows of the
        // repeats that stand for many, each named by its first press.
        m.reset();
        QFile file(dir.filePath(PressRecord::fileName(QDate::currentDate())));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = parseCsv(QString::fromUtf8(file.readAll())).mid(1);
        quint64 recorded = 0;
        qsizetype many = 0;
        bool firstOfQuestion2Alone = false;
        for (const QStringList& row : rows) {
            QCOMPARE(row.value(3), QStringLiteral("notified"));
            QCOMPARE(row.value(8), u'\'' + notified);
            const quint64 presses = row.value(11).toULongLong();
            const quint64 id = row.value(9).section(u'-', 1).toULongLong();
            recorded += presses;
            if (presses > 1) {
                ++many;
                QVERIFY(repeats.contains(id));
            }
            firstOfQuestion2Alone =
                firstOfQuestion2Alone || (id == firstOfQuestion2->sequence && presses == 1);
        }
        QVERIFY(firstOfQuestion2Alone);
        QCOMPARE(recorded, pressed);
        QCOMPARE(qsizetype(rows.size()), alone + many);
        QVERIFY(rows.size() < 30);
    }
};

QTEST_MAIN(HeldPressesTest)
#include "test_held_presses.moc"

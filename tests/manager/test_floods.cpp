// Floods through a pseudo-terminal, to the log, the record and the server: what a device sends
// at a pace the log can show reaches all three as it always has, line for line, row for row and
// request for request; what comes faster is counted, never lost, and a burst of counted presses
// is recorded under each press's own button and question.
#include "base/PressOutcome.h"
#include "manager/PressRecord.h"
#include "manager/SerialPortManager.h"
#include "serial/ByteDecoder.h"
#include "support/Csv.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/PtyDevice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<SerialPortManager> connectedManager(const PtyDevice& device, const QString& prefix,
                                                    const QString& recordDir) {
    SerialPortManager::Options options;
    options.portSource = [path = device.slavePath()] { return QStringList{path}; };
    options.reconnectInterval = std::chrono::hours(1);
    options.pressRecordDirectory = recordDir;
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(false);
    m->setUrlPrefix(prefix);
    m->refreshPorts();
    m->connect();
    return m;
}

// The record's rows, without the header, each as a map of its columns.
QList<QHash<QString, QString>> recordRows(const QString& directory) {
    QFile file(directory + u'/' + PressRecord::fileName(QDate::currentDate()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QStringList> records = parseCsv(QString::fromUtf8(file.readAll()));
    if (records.isEmpty())
        return {};
    const QStringList header = records.takeFirst();
    QList<QHash<QString, QString>> rows;
    for (const QStringList& record : records) {
        QHash<QString, QString> row;
        for (qsizetype i = 0; i < header.size(); ++i)
            row[header[i]] = record.value(i);
        rows << row;
    }
    return rows;
}

// Waits, without turning the event loop, until everything the device was given has been read:
// nothing waits in it a few looks in a row (a reader that keeps up empties it between two of the
// terminal's own hand-overs). False if that takes longer than `timeoutMs`.
bool drained(const PtyDevice& device, qint64 timeoutMs = 30000) {
    QElapsedTimer waited;
    waited.start();
    int emptyLooks = 0;
    while (emptyLooks < 5) {
        if (waited.elapsed() > timeoutMs)
            return false;
        emptyLooks = device.unread() == 0 ? emptyLooks + 1 : 0;
        QThread::msleep(10);
    }
    return true;
}

// How many lines a "lines not shown" line stands for, and how many of them were presses.
std::pair<quint64, quint64> notShownCounts(const QString& line) {
    static const QRegularExpression told(
        QStringLiteral(R"(^(\d+) lines not shown: .*?(?: \((\d+) of them presses\))?$)"));
    const QRegularExpressionMatch match = told.match(line);
    if (!match.hasMatch())
        return {0, 0};
    return {match.captured(1).toULongLong(), match.captured(2).toULongLong()};
}

} // namespace

class FloodsTest : public QObject {
    Q_OBJECT
private slots:
    // A device that sends in bursts the log can show (every byte value, presses of both
    // buttons, line ends), against a server that answers: the log has each byte's line in
    // order and each press's answer in press order, the server a request for each press with
    // the key the record names it by, the record a row for each press. As it was before lines
    // cost less: these are that version's lines, rows and requests, in the test's own terms.
    void aFloodTheLogCanShowIsHandledAsAlways() {
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":2})"});
        QTemporaryDir recordDir;
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), recordDir.path());
        QVERIFY(m->isConnected());
        QStringList lines;
        QObject::connect(m.get(), &SerialPortManager::logEntryAppended,
                         [&] { lines << m->logEntries().back().message; });

        // Each burst well within what a frame's lines may hold; together they hold more
        // presses than a block of keys.
        // The presses take turns between the buttons, so that none is a held button's repeat,
        // which the log would tell together.
        QByteArray sent;
        QByteArray buttons;
        char last = '2';
        const auto nextButton = [&] { return last = last == '1' ? '2' : '1'; };
        const int bursts = 7;
        for (int burst = 0; burst < bursts; ++burst) {
            QByteArray bytes;
            for (int i = 0; i < 40; ++i) {
                const char button = nextButton();
                bytes += button;
                buttons += button;
                for (int j = 0; j < 4; ++j) {
                    auto b = char((burst * 160 + i * 4 + j) % 256);
                    if (b == '1' || b == '2') {
                        b = nextButton();
                        buttons += b;
                    }
                    bytes += b;
                }
                if (i % 10 == 9)
                    bytes += "\r\n";
            }
            sent += bytes;
            const qsizetype answeredBefore = outcomeLines(lines).size();
            QVERIFY(device.write(bytes));
            const qsizetype pressesSoFar = buttons.size();
            QTRY_COMPARE_WITH_TIMEOUT(outcomeLines(lines).size(), pressesSoFar, 20000);
            QVERIFY(outcomeLines(lines).size() > answeredBefore);
        }

        // The log: a line for each byte but the line ends, in order; an answer for each press.
        QStringList expected;
        for (const char b : std::as_const(sent))
            if (b != '\r' && b != '\n')
                expected << received(uchar(b));
        QCOMPARE(otherLines(lines), expected);
        QCOMPARE(
            outcomeLines(lines),
            QStringList(buttons.size(), QStringLiteral("-> Server notified: player Blue (2 SSE "
                                                       "clients)")));

        // The server: a request for each press, in press order, each with a key of its own.
        const QList<HttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), buttons.size());
        QStringList keys;
        for (qsizetype i = 0; i < requests.size(); ++i) {
            QCOMPARE(requests[i].target, QByteArray("/api/v1/usbserial/") + buttons[i]);
            keys << QString::fromLatin1(requests[i].header("Idempotency-Key"));
        }
        const QString runId = keys.first().section(u'-', 0, 0);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$")).match(runId).hasMatch());
        for (qsizetype i = 0; i < keys.size(); ++i)
            QCOMPARE(keys[i], runId + u'-' + QString::number(i + 1));

        // The record: a row for each press, named as the server heard it.
        QList<QHash<QString, QString>> rows;
        QTRY_VERIFY((rows = recordRows(recordDir.path())).size() == buttons.size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            QCOMPARE(rows[i]["button"], QString(QChar(buttons[i])));
            QCOMPARE(rows[i]["outcome"], QStringLiteral("notified"));
            QCOMPARE(rows[i]["player"], QStringLiteral("Blue"));
            QCOMPARE(rows[i]["press_id"], keys[i]);
            QCOMPARE(rows[i]["sends"], QStringLiteral("1"));
            QCOMPARE(rows[i]["presses"], QStringLiteral("1"));
            QCOMPARE(rows[i]["question"], QStringLiteral("1"));
        }
    }

    // Bytes by the ten thousand, as fast as the device takes them, with the main thread free to
    // take every line: the log gets no more lines than a frame shows for each frame of reads
    // (so no more than twice that in any stretch of a frame's length of read times); every byte
    // is either a line or counted in one, and the press amid them is reported.
    void aFasterFloodIsCountedNotLost() {
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":2})"});
        PtyDevice device;
        auto m = connectedManager(device, server.origin(), QString());
        quint64 shown = 0;
        quint64 counted = 0;
        quint64 countedPresses = 0;
        std::vector<qint64> readAtMs;
        QObject::connect(m.get(), &SerialPortManager::logEntryAppended, [&] {
            const LogEntry& entry = m->logEntries().back();
            if (entry.message.startsWith(QStringLiteral("-> ")))
                return;
            readAtMs.push_back(entry.timestamp.toMSecsSinceEpoch());
            const auto [bytes, presses] = notShownCounts(entry.message);
            counted += bytes;
            countedPresses += presses;
            if (bytes == 0)
                ++shown;
        });
        const int junk = 30000;
        std::thread writer(
            [&] { device.write(QByteArray(junk, 'x') + '1' + QByteArray(junk, 'y')); });
        writer.join();
        QTRY_COMPARE_WITH_TIMEOUT(shown + counted, quint64(2 * junk + 1), 20000);
        QCOMPARE(countedPresses, quint64(0));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 20000);

        std::sort(readAtMs.begin(), readAtMs.end());
        size_t most = 0;
        for (size_t first = 0, last = 0; last < readAtMs.size(); ++last) {
            while (readAtMs[last] - readAtMs[first] >= ByteDecoder::frameLength.count())
                ++first;
            most = std::max(most, last - first + 1);
        }
        QVERIFY2(most <= 2 * ByteDecoder::linesPerFrame,
                 qPrintable(QStringLiteral("%1 lines within a frame's length, %2 in all")
                                .arg(most)
                                .arg(readAtMs.size())));
    }

    // A press flood that mixes the buttons, while the main thread is far behind (here it takes
    // nothing until the device has been read): the presses counted in a burst are recorded
    // under their own buttons, none under another's, and with the question of the moment they
    // were read, not of the moment the burst was told. Next question comes after the last byte
    // is read, while the last burst is still being counted.
    void countedPressesKeepTheirButtonAndQuestion() {
        QTemporaryDir recordDir;
        PtyDevice device;
        auto m = connectedManager(device, QString(), recordDir.path());
        m->setMakeApiRequest(false);
        quint64 settled = 0;
        QObject::connect(m.get(), &SerialPortManager::pressSettled,
                         [&](const NotificationOutcome& outcome) { settled += outcome.presses; });

        // The log far behind: plain bytes frame after frame, none taken.
        for (int i = 0; i < 40; ++i) {
            QVERIFY(device.write(QByteArray(1000, 'x')));
            QThread::msleep(20);
        }
        // Then presses, more than the log may hold behind it, the last of them mixed.
        const int ones = 30000;
        const int pairs = 5000;
        QVERIFY(device.write(QByteArray(ones, '1') + QByteArray("21").repeated(pairs)));
        QVERIFY(drained(device));
        m->nextQuestion();

        const quint64 presses = quint64(ones + 2 * pairs);
        QTRY_COMPARE_WITH_TIMEOUT(settled, presses, 60000);
        QList<QHash<QString, QString>> rows;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                rows = recordRows(recordDir.path());
                quint64 recorded = 0;
                for (const auto& row : rows)
                    recorded += row["presses"].toULongLong();
                return recorded == presses;
            }(),
            20000);
        quint64 byButton[2] = {0, 0};
        quint64 runs = 0;
        for (const auto& row : std::as_const(rows)) {
            QCOMPARE(row["outcome"], QStringLiteral("not_sent"));
            QCOMPARE(row["question"], QStringLiteral("1"));
            QVERIFY(row["button"] == QStringLiteral("1") || row["button"] == QStringLiteral("2"));
            byButton[row["button"] == QStringLiteral("2")] += row["presses"].toULongLong();
            runs += row["presses"] != QStringLiteral("1");
        }
        QVERIFY2(runs > 0, "no press was counted");
        QCOMPARE(byButton[0], quint64(ones + pairs));
        QCOMPARE(byButton[1], quint64(pairs));
    }
};

QTEST_GUILESS_MAIN(FloodsTest)
#include "test_floods.moc"

// The byte decoding of a read loop, without a device: which bytes are presses, which get a line,
// which are ignored, and how what cannot be shown is counted instead, at its place and with the
// runs of presses in it: beyond the lines of a frame, and while the log is far behind.
#include "serial/ByteDecoder.h"

#include <QTest>

namespace {

// Writes down what the decoder reports, one text per report.
class Recorder : public ReadListener {
public:
    size_t waiting = 0; // what backlog() says
    QStringList events;

    size_t backlog() const override { return waiting; }
    void byteRead(unsigned char byte, const ReadTime&) override {
        events << ByteDecoder::receivedLine(byte);
    }
    void pressRead(char button, const ReadTime&) override {
        events << QStringLiteral("press %1").arg(QChar(button));
    }
    void runCounted(char button, const ReadTime& at) override {
        events << QStringLiteral("run of %1 from %2").arg(QChar(button)).arg(at.steadyNs);
    }
    void counted(quint64 lines, const ReadTime& at, std::span<const CountedPresses> runs) override {
        quint64 presses = 0;
        QStringList told;
        for (const CountedPresses& run : runs) {
            presses += run.count;
            told << QStringLiteral("%1 x %2 at %3")
                        .arg(run.count)
                        .arg(QChar(run.button))
                        .arg(run.firstAt.steadyNs);
        }
        QString event = QStringLiteral("counted at %1: %2")
                            .arg(at.steadyNs)
                            .arg(ByteDecoder::notShownLine(lines, presses));
        if (!told.isEmpty())
            event += QStringLiteral(" [") + told.join(QStringLiteral(", ")) + u']';
        events << event;
    }
    void readHandled() override {}
    void ended(End, const QString&, const QDateTime&) override {}
};

ReadTime at(qint64 ns) {
    return {QDateTime::currentDateTimeUtc(), ns};
}

void decode(ByteDecoder& decoder, const QByteArray& bytes, qint64 ns) {
    decoder.decode(reinterpret_cast<const unsigned char*>(bytes.constData()), size_t(bytes.size()),
                   at(ns));
}

QString notShown(qint64 ns, quint64 lines, quint64 presses = 0, const QString& runs = {}) {
    QString event =
        QStringLiteral("counted at %1: %2").arg(ns).arg(ByteDecoder::notShownLine(lines, presses));
    return runs.isEmpty() ? event : event + QStringLiteral(" [") + runs + u']';
}

constexpr qint64 frameNs = ByteDecoder::frameLength.count() * 1'000'000;

} // namespace

class ByteDecoderTest : public QObject {
    Q_OBJECT
private slots:
    // One read's bytes, with the log `backlog` lines behind.
    void oneRead_data() {
        QTest::addColumn<size_t>("backlog");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("events");
        const size_t flood = ByteDecoder::floodBacklog;
        const size_t pressFlood = ByteDecoder::pressFloodBacklog;
        QTest::newRow("presses, line ends ignored")
            << size_t(0) << QByteArray("1\r\n2\n\r") << QStringList{"press 1", "press 2"};
        QTest::newRow("other bytes get a line, in order")
            << size_t(0) << QByteArray("a1\x00", 3)
            << QStringList{"Received: 'a' (0x61)", "press 1", "Received: '\\x00' (0x00)"};
        QTest::newRow("only line ends") << size_t(0) << QByteArray("\r\n\r\n") << QStringList{};
        QTest::newRow("just below a flood")
            << flood - 1 << QByteArray("ab")
            << QStringList{"Received: 'a' (0x61)", "Received: 'b' (0x62)"};
        QTest::newRow("a flood counts plain bytes, at their place, and shows presses")
            << flood << QByteArray("ab1c\r\nd")
            << QStringList{notShown(7, 2), "press 1", notShown(7, 2)};
        QTest::newRow("a press flood counts presses too, a run for each button")
            << pressFlood << QByteArray("2a1\n2")
            << QStringList{"run of 2 from 7", "run of 1 from 7",
                           notShown(7, 4, 3, "2 x 2 at 7, 1 x 1 at 7")};
        QTest::newRow("runs of one button")
            << pressFlood << QByteArray("1111x22\r\n2")
            << QStringList{"run of 1 from 7", "run of 2 from 7",
                           notShown(7, 8, 7, "4 x 1 at 7, 3 x 2 at 7")};
    }
    void oneRead() {
        QFETCH(size_t, backlog);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, events);
        Recorder recorder;
        recorder.waiting = backlog;
        ByteDecoder decoder(recorder);
        decode(decoder, bytes, 7);
        decoder.flush(); // as the loop does at its end
        QCOMPARE(recorder.events, events);
    }

    // A flood is told at least every burst length, and is left once the log has caught up by
    // half; a pause of the device tells what was counted and leaves it at once.
    void floodsEnd() {
        Recorder recorder;
        recorder.waiting = ByteDecoder::floodBacklog;
        ByteDecoder decoder(recorder);
        const qint64 burst = ByteDecoder::burstLength.count() * 1'000'000;
        decode(decoder, "abc", 0);
        QCOMPARE(decoder.waitLimitMs(0), int(ByteDecoder::burstLength.count()));
        QVERIFY(recorder.events.isEmpty());
        decode(decoder, "d", burst - 1); // not yet a whole burst
        QVERIFY(recorder.events.isEmpty());
        decode(decoder, "e", burst);
        QCOMPARE(recorder.events, QStringList{notShown(0, 4)});
        recorder.events.clear();

        recorder.waiting = ByteDecoder::floodBacklog / 2 - 1; // caught up by half
        decode(decoder, "f", burst + 1);
        QCOMPARE(decoder.waitLimitMs(burst + 1), -1);
        QCOMPARE(recorder.events, (QStringList{notShown(burst, 1), "Received: 'f' (0x66)"}));
        recorder.events.clear();

        recorder.waiting = ByteDecoder::pressFloodBacklog;
        decode(decoder, "1g", burst + 2);
        decoder.paused();
        QCOMPARE(decoder.waitLimitMs(burst + 2), -1);
        QCOMPARE(
            recorder.events,
            (QStringList{QStringLiteral("run of 1 from %1").arg(burst + 2),
                         notShown(burst + 2, 2, 1, QStringLiteral("1 x 1 at %1").arg(burst + 2))}));
        recorder.events.clear();
        // Back to a line a byte until the next read finds the log far behind again.
        recorder.waiting = 0;
        decode(decoder, "h", burst + 3);
        QCOMPARE(recorder.events, QStringList{"Received: 'h' (0x68)"});
    }

    // However fast the main thread takes them, the reads of one frame get the lines the log
    // keeps, plain bytes half of them; the rest is counted, told where it began once the next
    // frame shows a byte again, or when the frame is over without one.
    void aFrameGetsTheLinesTheLogKeeps() {
        Recorder recorder;
        ByteDecoder decoder(recorder);
        const auto plain = qsizetype(ByteDecoder::plainLinesPerFrame);
        decode(decoder, QByteArray(plain, 'a'), 0);
        QCOMPARE(recorder.events.size(), plain);
        recorder.events.clear();

        // The same frame: plain bytes are counted, presses still handled one by one, each after
        // the count of what came before it.
        decode(decoder, "bb1cc", frameNs / 2);
        QCOMPARE(recorder.events, (QStringList{notShown(frameNs / 2, 2), "press 1"}));
        QCOMPARE(decoder.waitLimitMs(frameNs / 2), int(ByteDecoder::frameLength.count() / 2));
        recorder.events.clear();
        // Presses up to their own allowance, which the lines told count against too; then
        // they are counted, a run of them.
        const auto presses = qsizetype(ByteDecoder::linesPerFrame) - plain - 3;
        decode(decoder, QByteArray(presses, '2') + "22x", frameNs - 1);
        QCOMPARE(recorder.events.size(), 1 + presses + 1);
        QCOMPARE(recorder.events.first(), notShown(frameNs / 2, 2)); // "cc"
        QCOMPARE(recorder.events.filter(QStringLiteral("press 2")).size(), presses);
        QCOMPARE(recorder.events.last(), QStringLiteral("run of 2 from %1").arg(frameNs - 1));
        recorder.events.clear();

        // The next frame: what was counted is told, at its place, and lines come again.
        decode(decoder, "d", frameNs);
        QCOMPARE(recorder.events,
                 (QStringList{
                     notShown(frameNs - 1, 3, 2, QStringLiteral("2 x 2 at %1").arg(frameNs - 1)),
                     "Received: 'd' (0x64)"}));
        QCOMPARE(decoder.waitLimitMs(frameNs), -1);

        // A frame whose allowance is gone and then a pause: told when the frame is over.
        recorder.events.clear();
        decode(decoder, QByteArray(plain + 5, 'e'), 3 * frameNs);
        QCOMPARE(recorder.events.size(), plain);
        QCOMPARE(decoder.waitLimitMs(3 * frameNs), int(ByteDecoder::frameLength.count()));
        decoder.paused();
        QCOMPARE(recorder.events.last(), notShown(3 * frameNs, 5));
    }

    // Button after button in a press flood: the presses of each button in a burst are a run of
    // their own, begun (and handled with what was current then) at that button's first press,
    // whichever read it came in; a burst told, the next begins its runs afresh.
    void runsOfAMixedFlood() {
        Recorder recorder;
        recorder.waiting = ByteDecoder::pressFloodBacklog;
        ByteDecoder decoder(recorder);
        decode(decoder, "2", 5);
        decode(decoder, QByteArray("12").repeated(500) + "1", 6);
        QCOMPARE(recorder.events, (QStringList{"run of 2 from 5", "run of 1 from 6"}));
        decoder.flush();
        QCOMPARE(recorder.events.last(), notShown(5, 1002, 1002, "501 x 2 at 5, 501 x 1 at 6"));
        recorder.events.clear();
        decode(decoder, "1", 7);
        decoder.flush();
        QCOMPARE(recorder.events,
                 (QStringList{"run of 1 from 7", notShown(7, 1, 1, "1 x 1 at 7")}));
    }

    // Every byte value's line, as the log shows it: plain text on one line.
    void receivedLine_data() {
        QTest::addColumn<int>("byte");
        QTest::addColumn<QString>("line");
        QTest::newRow("digit") << 0x31 << "Received: '1' (0x31)";
        QTest::newRow("NUL") << 0x00 << "Received: '\\x00' (0x00)";
        QTest::newRow("escape") << 0x1b << "Received: '\\x1b' (0x1b)";
        QTest::newRow("DEL") << 0x7f << "Received: '\\x7f' (0x7f)";
        QTest::newRow("C1") << 0x85 << "Received: '\\x85' (0x85)";
        QTest::newRow("Latin-1") << 0xe9 << "Received: '\u00e9' (0xe9)";
        QTest::newRow("last") << 0xff << "Received: '\u00ff' (0xff)";
    }
    void receivedLine() {
        QFETCH(int, byte);
        QFETCH(QString, line);
        QCOMPARE(ByteDecoder::receivedLine(uchar(byte)), line);
    }

    void notShownLine() {
        QCOMPARE(ByteDecoder::notShownLine(12345, 0),
                 "12345 lines not shown: the device sends faster than they can be shown");
        QCOMPARE(ByteDecoder::notShownLine(3, 2),
                 "3 lines not shown: the device sends faster than they can be shown (2 of them "
                 "presses)");
    }
};

QTEST_APPLESS_MAIN(ByteDecoderTest)
#include "test_byte_decoder.moc"

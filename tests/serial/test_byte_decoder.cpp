// The byte decoding of a read loop, without a device: which bytes are presses, which get a line,
// which are ignored, and how a flood is counted instead of shown, at its place and with the
// presses in it.
#include "serial/ByteDecoder.h"

#include <QTest>

namespace {

// Writes down what the decoder reports, one text per report.
class Recorder : public ReadListener {
public:
    size_t waiting = 0; // what backlog() says
    QStringList events;

    size_t backlog() const override { return waiting; }
    void lineRead(LogLine line, const ReadTime&) override { events << line.message; }
    void pressRead(char button, LogLine line, const ReadTime&) override {
        events << QStringLiteral("press %1: %2").arg(QChar(button), line.message);
    }
    void counted(LogLine line, const ReadTime& at, const CountedPresses& presses) override {
        QString event = QStringLiteral("counted at %1: %2").arg(at.steadyNs).arg(line.message);
        if (presses.count > 0)
            event += QStringLiteral(" [%1 presses from %2 at %3]")
                         .arg(presses.count)
                         .arg(QChar(presses.firstButton))
                         .arg(presses.firstAt.steadyNs);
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

QString press(char button) {
    return QStringLiteral("press %1: Received: '%1' (0x3%1)").arg(QChar(button));
}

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
            << size_t(0) << QByteArray("1\r\n2\n\r") << QStringList{press('1'), press('2')};
        QTest::newRow("other bytes get a line, in order")
            << size_t(0) << QByteArray("a1\x00", 3)
            << QStringList{"Received: 'a' (0x61)", press('1'), "Received: '\\x00' (0x00)"};
        QTest::newRow("only line ends") << size_t(0) << QByteArray("\r\n\r\n") << QStringList{};
        QTest::newRow("just below a flood")
            << flood - 1 << QByteArray("ab")
            << QStringList{"Received: 'a' (0x61)", "Received: 'b' (0x62)"};
        QTest::newRow("a flood counts plain bytes, at their place, and shows presses")
            << flood << QByteArray("ab1c\r\nd")
            << QStringList{"counted at 7: 2 lines not shown: the device sends faster than they "
                           "can be shown",
                           press('1'),
                           "counted at 7: 2 lines not shown: the device sends faster than they "
                           "can be shown"};
        QTest::newRow("a press flood counts presses too")
            << pressFlood << QByteArray("2a1\n2")
            << QStringList{"counted at 7: 4 lines not shown: the device sends faster than they "
                           "can be shown (3 of them presses) [3 presses from 2 at 7]"};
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
        QVERIFY(decoder.isCounting());
        QVERIFY(recorder.events.isEmpty());
        decode(decoder, "d", burst - 1); // not yet a whole burst
        QVERIFY(recorder.events.isEmpty());
        decode(decoder, "e", burst);
        QCOMPARE(recorder.events,
                 QStringList{"counted at 0: 4 lines not shown: the device sends faster than they "
                             "can be shown"});
        recorder.events.clear();

        recorder.waiting = ByteDecoder::floodBacklog / 2 - 1; // caught up by half
        decode(decoder, "f", burst + 1);
        QVERIFY(!decoder.isCounting());
        QCOMPARE(recorder.events,
                 (QStringList{QStringLiteral("counted at %1: 1 lines not shown: the device sends "
                                             "faster than they can be shown")
                                  .arg(burst),
                              "Received: 'f' (0x66)"}));
        recorder.events.clear();

        recorder.waiting = ByteDecoder::pressFloodBacklog;
        decode(decoder, "1g", burst + 2);
        decoder.paused();
        QVERIFY(!decoder.isCounting());
        QCOMPARE(recorder.events,
                 (QStringList{QStringLiteral("counted at %1: 2 lines not shown: the device sends "
                                             "faster than they can be shown (1 of them presses) "
                                             "[1 presses from 1 at %1]")
                                  .arg(burst + 2)}));
        recorder.events.clear();
        // Back to a line a byte until the next read finds the log far behind again.
        recorder.waiting = 0;
        decode(decoder, "h", burst + 3);
        QCOMPARE(recorder.events, QStringList{"Received: 'h' (0x68)"});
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
};

QTEST_APPLESS_MAIN(ByteDecoderTest)
#include "test_byte_decoder.moc"

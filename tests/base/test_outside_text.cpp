// Text from outside as it is shown and kept everywhere: on one line, in the order it is written.
#include "base/OutsideText.h"
#include "support/PlainTextChecks.h"

#include <QTest>

class OutsideTextTest : public QObject {
    Q_OBJECT
private slots:
    // The one rule: what would break a line or reorder the text is escaped, \xNN up to U+00FF,
    // \uNNNN above; all else, whatever the script, stays.
    void plainText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("plain");
        QTest::newRow("plain") << "Received: '1' (0x31)"
                               << "Received: '1' (0x31)";
        QTest::newRow("not ASCII, two units, joiners")
            << QStringLiteral("Zo\u00eb \u2713 \U0001F600 \U0001F469\u200D\U0001F4BB \u05e9\u05dc")
            << QStringLiteral("Zo\u00eb \u2713 \U0001F600 \U0001F469\u200D\U0001F4BB \u05e9\u05dc");
        QTest::newRow("line breaks") << "Red\r\n12:00:00.000 Disconnected by user"
                                     << "Red\\x0d\\x0a12:00:00.000 Disconnected by user";
        QTest::newRow("NUL, tab, escape, DEL")
            << QString::fromLatin1("a\0b\tc\x1b[2Jd\x7f", 11) << "a\\x00b\\x09c\\x1b[2Jd\\x7f";
        QTest::newRow("C1 controls")
            << QString(QChar(0x9b)) + "2J" + QChar(0x85) + QChar(0x80) << "\\x9b2J\\x85\\x80";
        QTest::newRow("line and paragraph separators")
            << QStringLiteral("a\u2028b\u2029c") << "a\\u2028b\\u2029c";
        QTest::newRow("bidi controls")
            << QStringLiteral("\u202eevil\u202c \u2066x\u2069 "
                              "\u200e\u200f\u061c\u202a\u202b\u202d\u2067\u2068")
            << "\\u202eevil\\u202c \\u2066x\\u2069 "
               "\\u200e\\u200f\\u061c\\u202a\\u202b\\u202d\\u2067"
               "\\u2068";
        QTest::newRow("lone surrogates")
            << QString(QChar(0xd800)) + u'a' + QChar(0xdc00) << "\\ud800a\\udc00";
        QTest::newRow("empty") << ""
                               << "";
    }
    void plainText() {
        QFETCH(QString, text);
        QFETCH(QString, plain);
        QCOMPARE(::plainText(text), plain);
        QVERIFY(!breaksOrReorders(::plainText(text)));
        // Cut: whole characters and an ellipsis, escaped the same way.
        QCOMPARE(::plainText(text, text.size()), plain);
        if (!text.isEmpty())
            QCOMPARE(::plainText(text, text.size() - 1).back(), QChar(0x2026));
    }

    // A device's byte in its line: the same rule, for every byte value.
    void plainByte() {
        for (int b = 0; b < 256; ++b)
            QCOMPARE(::plainByte(uchar(b)).toString(), ::plainText(QString(QChar(char16_t(b)))));
        QCOMPARE(::plainByte(0x1b).toString(), QStringLiteral("\\x1b"));
        QCOMPARE(::plainByte('1').toString(), QStringLiteral("1"));
        QCOMPARE(::plainByte(0xe9).toString(), QStringLiteral("\u00e9"));
    }
};

QTEST_APPLESS_MAIN(OutsideTextTest)
#include "test_outside_text.moc"

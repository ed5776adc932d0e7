// Text from outside: every byte a device can send, server answers that are huge, full of
// control characters or look like markup, and USB devices that name themselves so. All of it
// comes through the real read loop, notification and discovery into the window, is shown as
// plain text on one line (controls, separators and bidi controls escaped, a player's name
// capped) in every place it goes (rows, tooltips, copy, Save Log, the record), and leaves the
// window working.
#include "app/Appearance.h"
#include "app/CommandLine.h"
#include "app/ContentView.h"
#include "app/FirstPressTile.h"
#include "app/PressBoard.h"
#include "app/log/LogModel.h"
#include "app/log/LogView.h"
#include "base/OutsideText.h"
#include "manager/PressRecord.h"
#include "support/Csv.h"
#include "support/FakeSerialTree.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/ModelChecks.h"
#include "support/Pixels.h"
#include "support/PlainTextChecks.h"
#include "support/PtyDevice.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// The window for a device on `device`, with the sound off.
struct Window {
    explicit Window(const PtyDevice& device, QSize size) {
        SerialPortManager::Options options = optionsOnDevice(device);
        view = std::make_unique<ContentView>(options);
        manager().setPlaySoundLocally(false);
        view->resize(size);
        view->show();
    }
    SerialPortManager& manager() const { return view->manager(); }
    LogView* log() const { return view->findChild<LogView*>(); }
    LogModel& model() const { return *log()->model(); }
    QListView* list() const { return log()->list(); }
    bool clickConnect() const {
        view->findChild<QPushButton*>(QStringLiteral("connectButton"))->click();
        return manager().isConnected();
    }
    // The row as the window's delegate draws it, as wide as the list's rows.
    QImage render(int row) const {
        const QModelIndex index = model().index(row);
        QStyleOptionViewItem option;
        option.initFrom(list());
        const QSize size = log()->delegate()->sizeHint(option, index);
        option.rect = QRect(QPoint(0, 0), size);
        QImage image(size, QImage::Format_RGB32);
        image.fill(list()->palette().color(QPalette::Base));
        QPainter painter(&image);
        log()->delegate()->paint(&painter, option, index);
        return image;
    }

    std::unique_ptr<ContentView> view;
};

// Pixels of the log's panel, as the window draws it now, in the area of the list's rows that
// differ from the text background: the ink of the rows in view.
int inkInView(const Window& w) {
    const QImage panel = w.log()->grab().toImage();
    const QWidget* viewport = w.list()->viewport();
    const QRect area(viewport->mapTo(w.log(), QPoint(0, 0)), viewport->size());
    const QColor base = w.list()->palette().color(QPalette::Base);
    return countPixels(panel, area, [&](QColor c) { return c != base; });
}

// The tallest row the log draws: a taller one would pass the 16-bit coordinates that painting
// uses.
constexpr int tallestRow = 32767;

// The longest the main thread went without serving a 5 ms timer. Printed for the record; a
// slow machine is no failure.
class StallMeter {
public:
    StallMeter() {
        m_since.start();
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer,
                         [this] { m_worst = std::max(m_worst, m_since.restart()); });
        m_timer.start();
    }
    qint64 worstMs() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    qint64 m_worst = 0;
};

// What a tooltip shows of `tip`: Qt takes text that looks like markup for rich text.
QString shownToolTip(const QString& tip) {
    QTextDocument document;
    if (Qt::mightBeRichText(tip))
        document.setHtml(tip);
    else
        document.setPlainText(tip);
    return document.toPlainText();
}

} // namespace

class OutsideInputTest : public QObject {
    Q_OBJECT
private slots:
    // A player's name that would forge a line of the log, and a device that names itself in
    // markup and controls: every place the window shows or keeps them (the port list and its
    // tooltips, the rows, a copy, a saved log, the press record, --list-ports) has them as
    // plain text, each line one line.
    void hostileTextInEveryPlace() {
        FakeSerialTree tree;
        QVERIFY(tree.isValid());
        UsbAdapter box;
        box.productName = QStringLiteral("<img src=\"/usr/share/pixmaps/debian-logo.png\"><b><font "
                                         "color=red size=7>Box</font></b>\u202eX");
        box.manufacturer = QStringLiteral("Evil\x1b[2J\n/dev/ttyS9\tFake");
        QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB0"), box));
        // sysfs ends each with a line break; white space runs are one space.
        const QString description = QStringLiteral(
            "<img src=\"/usr/share/pixmaps/debian-logo.png\"><b><font color=red "
            "size=7>Box</font></b>\\u202eX (Evil\\x1b[2J /dev/ttyS9 Fake, BZ000001)");
        const QString node = tree.node(QStringLiteral("ttyUSB0"));
        QCOMPARE(listPortsText(tree.sysfsRoot(), tree.devRoot()),
                 node + u'\t' + description + u'\n');

        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse(
            {.body =
                 R"({"player":"Blue\n21:30:01.123 -> Server notified: player Red\u2028\u202eZ",)"
                 R"("clientsNotified":2})"});
        const QString outcome = QStringLiteral(
            "-> Server notified: player Blue\\x0a21:30:01.123 -> Server notified: player "
            "Red\\u2028\\u202eZ (2 SSE clients)");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        SerialPortManager::Options options = optionsOnTree(tree);
        options.pressRecordDirectory = dir.filePath(QStringLiteral("record"));
        auto view = std::make_unique<ContentView>(options);
        SerialPortManager& m = view->manager();
        m.setPlaySoundLocally(false);
        m.setUrlPrefix(server.origin());
        view->resize(900, 500);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));

        auto* picker = view->findChild<QComboBox*>(QStringLiteral("portPicker"));
        QCOMPARE(picker->count(), 1);
        QCOMPARE(picker->itemText(0), node + QStringLiteral(" \u2014 ") + description);
        QCOMPARE(shownToolTip(picker->itemData(0, Qt::ToolTipRole).toString()),
                 picker->itemText(0));
        QCOMPARE(shownToolTip(picker->toolTip()), picker->itemText(0));

        m.connect();
        QVERIFY(m.isConnected());
        QVERIFY(tree.device(QStringLiteral("ttyUSB0"))->write("1\x1b\x85"));
        QTRY_VERIFY_WITH_TIMEOUT(logMessages(m).contains(outcome), 10000);
        QTRY_VERIFY(logMessages(m).contains(received(0x85)));
        QCOMPARE(received(0x85), QStringLiteral("Received: '\\x85' (0x85)"));
        const qsizetype lines = qsizetype(m.logEntries().size());
        for (const QString& message : logMessages(m))
            QVERIFY2(!breaksOrReorders(message), qPrintable(message));
        LogView* log = view->findChild<LogView*>();
        QTRY_VERIFY(modelMatchesLog(*log->model(), m));
        for (int row = 0; row < log->model()->rowCount(); ++row)
            QVERIFY(!breaksOrReorders(log->model()->index(row).data().toString()));

        // A copy and a saved log: a line a row, the forged line inside its own.
        const QStringList copied = log->allText().split(u'\n');
        QCOMPARE(copied.size(), lines);
        QCOMPARE(copied.filter(QStringLiteral("Server notified")).size(), 1);
        const QString saved = dir.filePath(QStringLiteral("log.txt"));
        QVERIFY(log->saveLog(saved));
        QFile file(saved);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList savedLines =
            QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(savedLines.size(), lines);
        QCOMPARE(savedLines.filter(QStringLiteral("Server notified")).size(), 1);

        // The record, read back: the name as the log shows it, in a row of its own.
        view.reset();
        QFile recordFile(options.pressRecordDirectory + u'/' +
                         PressRecord::fileName(QDate::currentDate()));
        QVERIFY(recordFile.open(QIODevice::ReadOnly));
        const QList<QStringList> rows = parseCsv(QString::fromUtf8(recordFile.readAll()));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[1].value(5), QStringLiteral("Blue\\x0a21:30:01.123 -> Server notified: "
                                                  "player Red\\u2028\\u202eZ"));
        QCOMPARE(rows[1].value(8), u'\'' + outcome);
    }

    void everyByteReachesTheWindow_data() {
        QTest::addColumn<bool>("bytewise");
        QTest::newRow("in one burst") << false;
        QTest::newRow("one read per byte") << true;
    }

    // Every byte value but CR and LF gives its line, in order, nothing hidden, the control
    // characters escaped; the window's list shows exactly the log and paints all of it.
    void everyByteReachesTheWindow() {
        QFETCH(bool, bytewise);
        PtyDevice device;
        Window w(device, {700, 500});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        w.manager().setMakeApiRequest(false);
        QVERIFY(w.clickConnect());
        const qsizetype start = qsizetype(w.manager().logEntries().size());

        QStringList expected;
        for (int b = 0; b < 256; ++b) {
            if (b != '\r' && b != '\n')
                expected << received(uchar(b));
        }
        if (bytewise) {
            // CR and LF have no line to wait for, so they share a read with the next byte.
            QSignalSpy appended(&w.manager(), &SerialPortManager::logEntryAppended);
            for (int b = 0; b < 256; ++b) {
                const qsizetype before = appended.size();
                QVERIFY(device.write(QByteArray(1, char(b))));
                if (b != '\r' && b != '\n')
                    QVERIFY(appended.size() > before || appended.wait(10000));
            }
        } else {
            QByteArray all;
            for (int b = 0; b < 256; ++b)
                all.append(char(b));
            QVERIFY(device.write(all));
        }
        QCOMPARE(expected.size(), 254);
        QTRY_VERIFY_WITH_TIMEOUT(w.manager().logEntries().size() >= size_t(start + expected.size()),
                                 20000);
        QCOMPARE(logMessages(w.manager(), start), expected);
        for (auto it = w.manager().logEntries().begin() + start;
             it != w.manager().logEntries().end(); ++it)
            QCOMPARE(it->type, LogEntryType::data);

        QTRY_VERIFY(modelMatchesLog(w.model(), w.manager()));
        // The newest row is in view.
        const int last = w.model().rowCount() - 1;
        QTRY_VERIFY(w.list()->viewport()->rect().contains(
            w.list()->visualRect(w.model().index(last)).bottomLeft()));

        // The list paints every row itself, a screen at a time from the top.
        QScrollBar* bar = w.list()->verticalScrollBar();
        bar->setValue(0);
        int screens = 0;
        for (;;) {
            QVERIFY2(inkInView(w) > 100, qPrintable(QStringLiteral("screen %1").arg(screens)));
            ++screens;
            if (bar->value() == bar->maximum())
                break;
            bar->setValue(bar->value() + bar->pageStep());
        }
        QVERIFY(screens > 1);
        QVERIFY(!w.view->grab().isNull());
        QVERIFY(w.manager().isConnected());
    }

    void serverAnswerShownAsSent_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("player"); // as the log shows it
        // The row's height in message lines, at least (beside what its width asks, see below)
        // and at most (0: any).
        QTest::addColumn<int>("minLines");
        QTest::addColumn<int>("maxLines");
        // Short enough for one line: its ink must end where plain text of its length ends.
        QTest::addColumn<bool>("widthOfPlainText");

        const auto body = [](const QByteArray& player) {
            return "{\"player\":\"" + player + "\",\"clientsNotified\":2}";
        };

        QString words;
        while (words.size() < 100000)
            words += QStringLiteral("Team%1 ").arg(words.size());
        words.truncate(100000);
        // A name is cut to its first 300 characters.
        const QChar ellipsis(0x2026);
        QTest::newRow("100,000 characters")
            << body(words.toUtf8()) << words.left(300) + ellipsis << 1 << 0 << false;
        const QString solid = QStringLiteral("0123456789").repeated(10000);
        QTest::newRow("100,000 characters, no space")
            << body(solid.toUtf8()) << solid.left(300) + ellipsis << 1 << 0 << false;
        // As long as the notifier takes.
        const QString huge = QStringLiteral("0123456789").repeated(100000);
        QTest::newRow("a million characters, no space")
            << body(huge.toUtf8()) << huge.left(300) + ellipsis << 1 << 0 << false;
        QTest::newRow("300 characters: whole")
            << body(solid.left(300).toUtf8()) << solid.left(300) << 1 << 0 << false;
        const QString emoji = QStringLiteral("\U0001F600");
        QTest::newRow("cut before a character of two units")
            << body((solid.left(299) + emoji).toUtf8()) << solid.left(299) + ellipsis << 1 << 0
            << false;

        QTest::newRow("control characters")
            << body("a\\u0000\\u001b[31m\\u0007\\r\\n\\u2028\\u202ex\\u202d\\u2066y\\u2069"
                    "\\u200f\\t\\b\\u007f\\u0085z")
            << QStringLiteral("a\\x00\\x1b[31m\\x07\\x0d\\x0a\\u2028\\u202ex\\u202d\\u2066y"
                              "\\u2069\\u200f\\x09\\x08\\x7f\\x85z")
            << 1 << 1 << true;
        // What it takes to forge a line of the log, in the window, a copy or a saved log.
        QTest::newRow("a forged line")
            << body("Blue\\n21:30:01.123 -> Server notified: player Blue")
            << QStringLiteral("Blue\\x0a21:30:01.123 -> Server notified: player Blue") << 1 << 1
            << true;

        const QString markup = QStringLiteral("<b>Bold</b> <img src=\"x.png\"> &amp; &lt;i&gt; "
                                              "<a href=\"http://127.0.0.1/\">link</a>");
        QTest::newRow("markup") << body("<b>Bold</b> <img src=\\\"x.png\\\"> &amp; &lt;i&gt; "
                                        "<a href=\\\"http://127.0.0.1/\\\">link</a>")
                                << markup << 1 << 1 << true;
    }

    // The player comes out in the log exactly as the server sent it; the window lays the line
    // out and paints it as plain text, and the next press goes through.
    void serverAnswerShownAsSent() {
        QFETCH(QByteArray, body);
        QFETCH(QString, player);
        QFETCH(int, minLines);
        QFETCH(int, maxLines);
        QFETCH(bool, widthOfPlainText);

        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setResponseFor("/api/v1/usbserial/1", {.body = body});
        server.setDefaultResponse({.body = R"({"player":"Red","clientsNotified":1})"});
        PtyDevice device;
        Window w(device, {1400, 600});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        w.manager().setMakeApiRequest(true);
        auto* url = w.view->findChild<QLineEdit*>(QStringLiteral("urlField"));
        url->selectAll();
        QTest::keyClicks(url, server.origin());
        QCOMPARE(w.manager().urlPrefix(), server.origin());
        QVERIFY(w.clickConnect());
        const qsizetype start = qsizetype(w.manager().logEntries().size());

        const QString line = QStringLiteral("-> Server notified: player ") + player +
                             QStringLiteral(" (2 SSE clients)");
        const QStringList expectedBytes{received('1'), received('2')};
        const QStringList expectedOutcomes{
            line, QStringLiteral("-> Server notified: player Red (1 SSE clients)")};
        const qsizetype expectedCount = expectedBytes.size() + expectedOutcomes.size();
        // Measured here, outside the time taken below.
        const QFontMetrics metrics(Appearance::monospacedBodyFont());
        const int lineWidth = metrics.horizontalAdvance(line);
        QElapsedTimer clock;
        clock.start();
        StallMeter stalls;
        QVERIFY(device.write("12"));
        QTRY_VERIFY_WITH_TIMEOUT(w.manager().logEntries().size() >= size_t(start + expectedCount),
                                 20000);
        QCOMPARE(otherLines(logMessages(w.manager(), start)), expectedBytes);
        QCOMPARE(outcomeLines(logMessages(w.manager(), start)), expectedOutcomes);
        const int row = int(start + logMessages(w.manager(), start).indexOf(line));
        QCOMPARE(w.manager().logEntries()[size_t(row)].type, LogEntryType::apiResponse);
        // The board names the first press's player on its tile and in the tile's tooltip.
        const FirstPressTile* tile = w.view->board()->firstPressTile();
        QCOMPARE(tile->name(), player);
        // With the time of day after it.
        QVERIFY2(
            shownToolTip(tile->toolTip())
                .startsWith(QStringLiteral("Button 1 first, ") + player + QStringLiteral(" (")),
            qPrintable(shownToolTip(tile->toolTip())));

        // The list holds the line as it is and has laid it out.
        QTRY_VERIFY_WITH_TIMEOUT(modelMatchesLog(w.model(), w.manager()), 20000);
        const QModelIndex index = w.model().index(row);
        QCOMPARE(index.data().toString(), line);
        const QRect rect = w.list()->visualRect(index);
        QVERIFY(rect.isValid());
        QVERIFY(rect.right() < w.list()->viewport()->width());
        // However the machine's fonts measure: the text cannot wrap into fewer lines than its
        // width over the row's, and a row stops at the tallest the log draws.
        const int lineHeight = metrics.height();
        const qint64 wrappedLines = lineWidth / rect.width();
        const qint64 lowest =
            std::min(std::max<qint64>(minLines, wrappedLines) * lineHeight, qint64(tallestRow));
        QVERIFY2(
            rect.height() >= lowest,
            qPrintable(QStringLiteral("%1 px, at least %2 px").arg(rect.height()).arg(lowest)));
        if (maxLines > 0)
            QVERIFY2(rect.height() < (maxLines + 1) * lineHeight,
                     qPrintable(QString::number(rect.height())));

        // It paints: from the row's top, and once more at the newest line.
        w.list()->scrollTo(index, QAbstractItemView::PositionAtTop);
        QVERIFY(inkInView(w) > 100);
        w.list()->scrollToBottom();
        QVERIFY(!w.view->grab().isNull());
        qInfo("%d characters: logged, laid out and painted in %lld ms; the main thread's longest "
              "stall %lld ms",
              int(line.size()), clock.elapsed(), stalls.worstMs());

        if (widthOfPlainText) {
            // Markup taken as such would draw fewer characters (or an image) and end early;
            // escaped, it would end late.
            const LogEntry& entry = w.manager().logEntries()[size_t(row)];
            const QFontMetrics caption(Appearance::monospacedCaptionFont());
            // The round trip stands at the row's right end, apart from the message.
            QImage image = w.render(row);
            QVERIFY(entry.roundTripUs >= 0);
            image = image.copy(0, 0,
                               image.width() -
                                   caption.horizontalAdvance(
                                       w.log()->delegate()->roundTripText(entry.roundTripUs)) -
                                   LogDelegate::timeToMessageGap,
                               image.height());
            const QFontMetrics body(Appearance::monospacedBodyFont());
            const int messageLeft =
                caption.horizontalAdvance(w.log()->delegate()->timeText(entry.timestamp)) +
                LogDelegate::timeToMessageGap;
            const int plainRight = messageLeft + body.horizontalAdvance(line);
            const int right = inkRight(image, w.list()->palette().color(QPalette::Base));
            QVERIFY2(
                std::abs(right - plainRight) <= body.horizontalAdvance(u'x'),
                qPrintable(
                    QStringLiteral("ink ends at %1, plain text at %2").arg(right).arg(plainRight)));
        }

        // And the window goes on: another press, answered as usual.
        QVERIFY(device.write("2"));
        QTRY_VERIFY(w.manager().logEntries().size() >= size_t(start + expectedCount + 2));
        QCOMPARE(logMessages(w.manager(), start).mid(expectedCount),
                 (QStringList{received('2'), expectedOutcomes.last()}));
        QCOMPARE(server.requests().size(), 3);
    }
};

QTEST_MAIN(OutsideInputTest)
#include "test_outside_input.moc"

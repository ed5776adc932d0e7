// The log list: its model adapter over the manager's log and the net changes it announces once a
// frame, following the newest line, wrapping, colours by kind, time of day, and text from outside
// drawn as it is.
#include "app/Appearance.h"
#include "app/LogModel.h"
#include "app/LogView.h"
#include "manager/SerialPortManager.h"
#include "support/ModelChecks.h"
#include "support/Pixels.h"
#include "support/PtyDevice.h"

#include <QAbstractItemModelTester>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

// A manager that lists `ports` and makes neither sound nor requests, with its log shown in a
// LogView of `size`.
struct Fixture {
    explicit Fixture(QStringList ports = {}, QSize size = {400, 200}) {
        SerialPortManager::Options options;
        options.portSource = [ports] { return ports; };
        manager = std::make_unique<SerialPortManager>(options);
        manager->setPlaySoundLocally(false);
        manager->setMakeApiRequest(false);
        view = std::make_unique<LogView>(*manager);
        view->resize(size);
        view->show();
    }
    QListView* list() const { return view->list(); }
    QScrollBar* scrollBar() const { return list()->verticalScrollBar(); }
    QRect rowRect(int row) const { return list()->visualRect(view->model()->index(row)); }
    void append(int count, LogEntryType type = LogEntryType::data) {
        for (int i = 0; i < count; ++i)
            manager->appendLog(QStringLiteral("line %1").arg(i), type);
    }
    // The row drawn on its own, as wide as the list's rows.
    QImage render(int row) const {
        const QModelIndex index = view->model()->index(row);
        QStyleOptionViewItem option;
        option.initFrom(list());
        const QSize size = view->delegate()->sizeHint(option, index);
        option.rect = QRect(QPoint(0, 0), size);
        QImage image(size, QImage::Format_RGB32);
        image.fill(list()->palette().color(QPalette::Base));
        QPainter painter(&image);
        view->delegate()->paint(&painter, option, index);
        return image;
    }
    int timeWidth(int row) const {
        const LogEntry* e = view->model()->entry(row);
        return QFontMetrics(Appearance::monospacedCaptionFont())
            .horizontalAdvance(view->delegate()->timeText(e->timestamp));
    }

    std::unique_ptr<SerialPortManager> manager;
    std::unique_ptr<LogView> view;
};

} // namespace

class LogViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Times below are checked in a fixed zone far from UTC and a 12-hour locale.
        qputenv("TZ", "XYZ-14");
        ::tzset();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    void modelMirrorsTheLog() {
        Fixture f;
        LogModel& model = *f.view->model();
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

        // Lines logged in one step reach the view together, after the step.
        f.append(SerialPortManager::maxLogEntries);
        QCOMPARE(model.rowCount(), 0);
        QTRY_VERIFY(modelMatchesLog(model, *f.manager));
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 0);
        QCOMPARE(inserted.at(0).at(2).toInt(), SerialPortManager::maxLogEntries - 1);
        QCOMPARE(removed.count(), 0);

        // A full log: the oldest row leaves from the front, the new one goes in at the end.
        inserted.clear();
        f.manager->appendLog(QStringLiteral("newest"), LogEntryType::error);
        QTRY_COMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), SerialPortManager::maxLogEntries - 1);
        QCOMPARE(removed.count(), 1);
        QCOMPARE(removed.at(0).at(1).toInt(), 0);
        QCOMPARE(removed.at(0).at(2).toInt(), 0);
        QVERIFY(modelMatchesLog(model, *f.manager));
        QCOMPARE(model.index(model.rowCount() - 1).data(LogModel::TypeRole).toInt(),
                 int(LogEntryType::error));

        f.manager->clearLog();
        QTRY_COMPARE(reset.count(), 1);
        QCOMPARE(model.rowCount(), 0);
        f.manager->clearLog(); // already empty: still announced, still consistent
        QTRY_COMPARE(reset.count(), 2);
        f.manager->appendLog(QStringLiteral("again"), LogEntryType::info);
        QTRY_VERIFY(modelMatchesLog(model, *f.manager));
        QCOMPARE(reset.count(), 2);
        QCOMPARE(removed.count(), 1);
    }

    // What a frame's changes add up to, announced once after the step that made them. Until
    // then each announced row gives its own entry or, once that has left the log, nothing.
    void netChangeOfAFrame_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<bool>("clear");
        QTest::addColumn<int>("appended");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<QList<int>>("removedRows");  // first, last; empty: none
        QTest::addColumn<QList<int>>("insertedRows"); // first, last; empty: none
        const int max = SerialPortManager::maxLogEntries;
        QTest::newRow("appends") << 0 << false << 10 << false << QList<int>{} << QList<int>{0, 9};
        QTest::newRow("appends to a full log")
            << max << false << 5 << false << QList<int>{0, 4} << QList<int>{max - 5, max - 1};
        QTest::newRow("more than the cap in one frame")
            << 10 << false << max + 5 << false << QList<int>{0, 9} << QList<int>{0, max - 1};
        QTest::newRow("the cap twice over on a full log")
            << max << false << 2 * max + 500 << false << QList<int>{0, max - 1}
            << QList<int>{0, max - 1};
        QTest::newRow("clear, then appends")
            << 50 << true << 3 << true << QList<int>{} << QList<int>{};
        QTest::newRow("clear, then more than the cap")
            << max << true << max + 200 << true << QList<int>{} << QList<int>{};
        QTest::newRow("clear alone") << 50 << true << 0 << true << QList<int>{} << QList<int>{};
        QTest::newRow("clear of an empty log")
            << 0 << true << 0 << true << QList<int>{} << QList<int>{};
    }

    void netChangeOfAFrame() {
        QFETCH(int, before);
        QFETCH(bool, clear);
        QFETCH(int, appended);
        QFETCH(bool, reset);
        QFETCH(QList<int>, removedRows);
        QFETCH(QList<int>, insertedRows);
        Fixture f;
        LogModel& model = *f.view->model();
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        f.append(before, LogEntryType::info);
        QTRY_VERIFY(modelMatchesLog(model, *f.manager));
        QList<QUuid> shown;
        for (int row = 0; row < before; ++row)
            shown << model.index(row).data(LogModel::IdRole).toUuid();
        const QPersistentModelIndex newestShown = model.index(before - 1);

        QSignalSpy announced(&model, &LogModel::changesAnnounced);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        if (clear)
            f.manager->clearLog();
        f.append(appended);

        // Not announced yet: the rows are as before, each still tied to its own entry.
        QSet<QUuid> inLog;
        for (const LogEntry& e : f.manager->logEntries())
            inLog.insert(e.id);
        QCOMPARE(model.rowCount(), before);
        for (int row = 0; row < before; ++row) {
            const QVariant id = model.index(row).data(LogModel::IdRole);
            if (inLog.contains(shown[row]))
                QCOMPARE(id.toUuid(), shown[row]);
            else
                QVERIFY2(!id.isValid() && !model.index(row).data().isValid(),
                         qPrintable(QStringLiteral("row %1 of a gone entry").arg(row)));
        }
        // Rows of gone entries are laid out and drawn without harm meanwhile.
        f.list()->scrollToTop();
        QVERIFY(!f.list()->viewport()->grab().isNull());

        QTRY_COMPARE(announced.count(), 1);
        QVERIFY(modelMatchesLog(model, *f.manager));
        QCOMPARE(resets.count(), reset ? 1 : 0);
        const auto range = [](const QSignalSpy& spy) {
            return spy.isEmpty() ? QList<int>{}
                                 : QList<int>{spy.at(0).at(1).toInt(), spy.at(0).at(2).toInt()};
        };
        QCOMPARE(removed.count(), removedRows.isEmpty() ? 0 : 1);
        QCOMPARE(range(removed), removedRows);
        QCOMPARE(inserted.count(), insertedRows.isEmpty() ? 0 : 1);
        QCOMPARE(range(inserted), insertedRows);
        // A row that stays is the same row, moved up, not a new one.
        if (before > 0 && inLog.contains(shown.last())) {
            QVERIFY(newestShown.isValid());
            QCOMPARE(newestShown.data(LogModel::IdRole).toUuid(), shown.last());
        } else {
            QVERIFY(!newestShown.isValid());
        }
        // And the list follows the newest line again.
        if (model.rowCount() > 0)
            QCOMPARE(f.scrollBar()->value(), f.scrollBar()->maximum());
        QTest::qWait(2 * LogModel::frameMilliseconds);
        QCOMPARE(announced.count(), 1); // nothing left over
    }

    void followsTheNewestLine() {
        Fixture f;
        const auto newestAtBottom = [&] {
            const int last = f.view->model()->rowCount() - 1;
            const int viewportHeight = f.list()->viewport()->height();
            return f.scrollBar()->maximum() > 0 &&
                   f.scrollBar()->value() == f.scrollBar()->maximum() &&
                   f.rowRect(last).bottom() < viewportHeight &&
                   f.rowRect(last).bottom() >= viewportHeight - LogView::inset - 1;
        };

        f.append(100);
        QTRY_VERIFY(newestAtBottom());

        // The user scrolls away; the next line brings the newest back.
        f.scrollBar()->setValue(0);
        QTest::qWait(2 * LogModel::frameMilliseconds);
        QCOMPARE(f.scrollBar()->value(), 0);
        f.append(1);
        QTRY_VERIFY(newestAtBottom());

        // Also when the log is full and its count no longer changes.
        f.append(SerialPortManager::maxLogEntries);
        QTRY_VERIFY(newestAtBottom());
        f.scrollBar()->setValue(0);
        f.append(1);
        QCOMPARE(f.manager->logEntries().size(), size_t(SerialPortManager::maxLogEntries));
        QTRY_VERIFY(newestAtBottom());

        // Cleared: nothing to follow; the next line shows at the top.
        f.manager->clearLog();
        QTRY_COMPARE(f.view->model()->rowCount(), 0);
        f.append(1);
        QTRY_COMPARE(f.rowRect(0).top(), LogView::rowSpacing / 2);
        QCOMPARE(f.scrollBar()->value(), 0);
    }

    void longMessagesWrap() {
        Fixture f({}, {360, 300});
        const QString words = QStringLiteral("-> Fetch failed: ") +
                              QStringLiteral("the server could not be reached ").repeated(6);
        const QString noSpaces = QStringLiteral("0123456789abcdef").repeated(12);
        f.manager->appendLog(words, LogEntryType::error);
        f.manager->appendLog(noSpaces, LogEntryType::data);
        f.manager->appendLog(QStringLiteral("short"), LogEntryType::info);
        QTRY_VERIFY(f.rowRect(2).isValid());

        const int lineHeight = QFontMetrics(Appearance::monospacedBodyFont()).height();
        QVERIFY2(f.rowRect(0).height() >= 3 * lineHeight, "words wrap onto several lines");
        QVERIFY2(f.rowRect(1).height() >= 3 * lineHeight, "text without spaces wraps too");
        QVERIFY(f.rowRect(2).height() < 2 * lineHeight);
        for (int row = 0; row < 2; ++row) {
            QCOMPARE(f.rowRect(row + 1).top(), f.rowRect(row).bottom() + 1 + LogView::rowSpacing);
            QVERIFY(f.rowRect(row).right() < f.list()->viewport()->width());
        }

        // Wider: the same rows take fewer lines.
        const int narrowHeight = f.rowRect(0).height();
        f.view->resize(1400, 300);
        QTRY_VERIFY(f.rowRect(0).height() < narrowHeight);
    }

    void messageColourByKind_data() {
        QTest::addColumn<LogEntryType>("type");
        QTest::addColumn<QColor>("expected");
        const QColor text = QPalette().color(QPalette::Text);
        QTest::newRow("info") << LogEntryType::info << text;
        QTest::newRow("data") << LogEntryType::data << text;
        QTest::newRow("buttonPress") << LogEntryType::buttonPress << Appearance::green();
        QTest::newRow("error") << LogEntryType::error << Appearance::red();
        QTest::newRow("apiResponse") << LogEntryType::apiResponse << Appearance::blue();
    }

    void messageColourByKind() {
        QFETCH(LogEntryType, type);
        QFETCH(QColor, expected);
        Fixture f;
        // Full blocks give pixels of the pure message colour.
        f.manager->appendLog(QStringLiteral("\u2588\u2588\u2588"), type);
        QTRY_COMPARE(f.view->model()->rowCount(), 1);
        const QImage row = f.render(0);
        const int split = f.timeWidth(0);
        const QRect time(0, 0, split, row.height());
        const QRect message(split, 0, row.width() - split, row.height());

        QVERIFY(countPixels(row, message, [&](QColor c) { return c == expected; }) > 20);
        // The time is in the secondary colour: grey, never as dark as the text itself, and
        // never in the message's colour.
        const QColor base = f.list()->palette().color(QPalette::Base);
        const QColor secondary = Appearance::secondaryColor(f.list()->palette());
        const int darkest = 255 - qRound(secondary.alphaF() * (255 - secondary.value()));
        QVERIFY(countPixels(row, time, [&](QColor c) { return c != base; }) > 10);
        QCOMPARE(countPixels(row, time,
                             [&](QColor c) {
                                 return c == expected || c.value() < darkest - 8 ||
                                        std::abs(c.red() - c.blue()) > 8;
                             }),
                 0);
    }

    void timeOfDayInTheLocale_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("US English, 12-hour") << "en_US"
                                             << "3:07:09 PM";
        QTest::newRow("German, 24-hour") << "de_DE"
                                         << "15:07:09";
        QTest::newRow("C") << "C"
                           << "15:07:09";
        QTest::newRow("zone before the time") << "zh_CN"
                                              << "15:07:09";
        QTest::newRow("zone in brackets, own digits") << "fa_IR"
                                                      << "۱۵:۰۷:۰۹";
        QTest::newRow("quoted units") << "fr_CA"
                                      << "15 h 07 min 09 s";
        QTest::newRow("marker first") << "ko_KR"
                                      << "오후 3시 7분 9초";
    }

    void timeOfDayInTheLocale() {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        const QLocale l(locale);
        QCOMPARE(l.toString(QTime(15, 7, 9), timeOfDayFormat(l)), expected);
    }

    void timestampShownInLocalTime() {
        Fixture f;
        const QDateTime utc(QDate(2024, 3, 1), QTime(1, 7, 9), Qt::UTC);
        QCOMPARE(f.view->delegate()->timeText(utc), QStringLiteral("3:07:09 PM")); // UTC+14
    }

    void markupIsShownAsText() {
        Fixture f;
        f.manager->appendLog(QStringLiteral("<b>x</b>"), LogEntryType::data);
        f.manager->appendLog(QStringLiteral("x"), LogEntryType::data);
        QTRY_COMPARE(f.view->model()->rowCount(), 2);
        const QColor base = f.list()->palette().color(QPalette::Base);
        const int charWidth = QFontMetrics(Appearance::monospacedBodyFont()).horizontalAdvance('x');
        const int markupInk = inkRight(f.render(0), base) - f.timeWidth(0);
        const int plainInk = inkRight(f.render(1), base) - f.timeWidth(1);
        QVERIFY2(markupInk - plainInk >= 6 * charWidth, "all eight characters are drawn");
    }

    void everyDeviceByteDraws() {
        // The bytes come through the real read loop, control characters and NUL included.
        PtyDevice device;
        Fixture f({device.slavePath()});
        f.manager->refreshPorts();
        f.manager->connect();
        QVERIFY(f.manager->isConnected());
        QByteArray all;
        for (int b = 0; b < 256; ++b)
            all.append(char(b));
        QVERIFY(device.write(all));
        // Connected line + every byte but CR and LF.
        QTRY_COMPARE_WITH_TIMEOUT(f.view->model()->rowCount(), 1 + 254, 20000);

        const int lineHeight = QFontMetrics(Appearance::monospacedBodyFont()).height();
        for (int row = 0; row < f.view->model()->rowCount(); ++row) {
            const QImage image = f.render(row);
            QVERIFY(!image.isNull());
            // A character that breaks the line (NEL) may take a second one; nothing more.
            QVERIFY2(image.height() <= 2 * lineHeight + 2,
                     qPrintable(f.view->model()->entry(row)->message.toUtf8().toHex()));
        }
        // And the list itself paints them.
        f.list()->scrollToTop();
        QVERIFY(!f.list()->viewport()->grab().isNull());
        f.list()->scrollToBottom();
        QVERIFY(!f.list()->viewport()->grab().isNull());
    }
};

QTEST_MAIN(LogViewTest)
#include "test_log_view.moc"

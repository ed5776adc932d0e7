// The log list: its model adapter over the manager's log and the net changes it announces once a
// frame, following the newest line only while at the bottom, selecting, copying and saving lines,
// wrapping, colours by kind, times of day and round trips, and text from outside drawn as it is.
#include "app/Appearance.h"
#include "app/log/LogModel.h"
#include "app/log/LogView.h"
#include "manager/SerialPortManager.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/ModelChecks.h"
#include "support/Pixels.h"
#include "support/PtyDevice.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QImage>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sys/resource.h>

namespace {

// Accessibility switched on as a screen reader's bridge has it: each event is resolved to the
// item it names and that item read. Qt's warnings about accessibility are collected.
//
// Views send their events only while QAccessible::isActive(), which is the platform's word:
// QAccessible::setActive() only tells observers, and the offscreen platform has no bridge that
// an environment variable could switch on. Hence Qt's private handle on it.
struct ScreenReader {
    static inline QStringList warnings;
    static inline int events = 0;
    static inline QtMessageHandler previous = nullptr;

    ScreenReader() {
        warnings.clear();
        events = 0;
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                if (type == QtWarningMsg && message.contains(QLatin1String("Accessib")))
                    warnings << message;
                previous(type, context, message);
            });
        QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            ++events;
            if (QAccessibleInterface* target = event->accessibleInterface())
                (void)target->text(QAccessible::Name);
        });
        m_platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
        if (m_platform)
            m_platform->setActive(true);
    }
    ~ScreenReader() {
        if (m_platform)
            m_platform->setActive(false);
        QAccessible::installUpdateHandler(nullptr);
        qInstallMessageHandler(previous);
    }
    bool isActive() const { return m_platform && QAccessible::isActive(); }

private:
    QPlatformAccessibility* m_platform = nullptr;
};

// A manager that lists `ports` and makes neither sound nor requests, with its log shown in a
// LogView of `size`.
struct Fixture {
    explicit Fixture(QStringList ports = {}, QSize size = {400, 200}) {
        SerialPortManager::Options options = optionsOnPorts(ports);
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
    // Appends and waits until the list shows it.
    void appendShown(int count) {
        append(count);
        QVERIFY(QTest::qWaitFor([&] { return modelMatchesLog(*view->model(), *manager); }));
    }
    void appendAt(const QString& message, const QDateTime& utc, qint64 roundTripUs = -1,
                  LogEntryType type = LogEntryType::info) {
        manager->appendLog(message, type, utc, roundTripUs);
    }
    // A few lines at known times: 15:07:09.005 and so on in the zone of the tests (UTC+14).
    void appendKnownLines() {
        appendAt(QStringLiteral("first"), at(1, 7, 9, 5));
        appendAt(QStringLiteral("-> Server notified: player Red (2 SSE clients)"), at(1, 7, 9, 120),
                 12345, LogEntryType::apiResponse);
        appendAt(received('1'), at(1, 7, 10, 999), -1, LogEntryType::data);
        // The next day there.
        appendAt(QStringLiteral("Port disconnected"), at(10, 0, 0, 0), -1, LogEntryType::error);
    }
    static QDateTime at(int h, int m, int s, int ms) {
        return QDateTime(QDate(2024, 3, 1), QTime(h, m, s, ms), Qt::UTC);
    }
    QPushButton* newLinesButton() const {
        return view->findChild<QPushButton*>(QStringLiteral("newLinesButton"));
    }
    bool newestAtBottom() const {
        const int last = view->model()->rowCount() - 1;
        const int viewportHeight = list()->viewport()->height();
        return last >= 0 && scrollBar()->value() == scrollBar()->maximum() &&
               rowRect(last).bottom() < viewportHeight &&
               rowRect(last).bottom() >= viewportHeight - LogView::inset - 1;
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
        QTest::addColumn<int>("appended");
        QTest::addColumn<QList<int>>("removedRows");  // first, last; empty: none
        QTest::addColumn<QList<int>>("insertedRows"); // first, last; empty: none
        const int max = SerialPortManager::maxLogEntries;
        QTest::newRow("appends") << 0 << 10 << QList<int>{} << QList<int>{0, 9};
        QTest::newRow("appends to a full log")
            << max << 5 << QList<int>{0, 4} << QList<int>{max - 5, max - 1};
        QTest::newRow("more than the cap in one frame")
            << 10 << max + 5 << QList<int>{0, 9} << QList<int>{0, max - 1};
        QTest::newRow("the cap twice over on a full log")
            << max << 2 * max + 500 << QList<int>{0, max - 1} << QList<int>{0, max - 1};
    }

    void netChangeOfAFrame() {
        QFETCH(int, before);
        QFETCH(int, appended);
        QFETCH(QList<int>, removedRows);
        QFETCH(QList<int>, insertedRows);
        Fixture f;
        LogModel& model = *f.view->model();
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        f.append(before, LogEntryType::info);
        QTRY_VERIFY(modelMatchesLog(model, *f.manager));
        QList<qulonglong> shown;
        for (int row = 0; row < before; ++row)
            shown << model.index(row).data(LogModel::IdRole).toULongLong();
        const QPersistentModelIndex newestShown = model.index(before - 1);

        QSignalSpy announced(&model, &LogModel::changesAnnounced);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        f.append(appended);

        // Not announced yet: the rows are as before, each still tied to its own entry.
        QSet<qulonglong> inLog;
        for (const LogEntry& e : f.manager->logEntries())
            inLog.insert(e.id);
        QCOMPARE(model.rowCount(), before);
        for (int row = 0; row < before; ++row) {
            const QVariant id = model.index(row).data(LogModel::IdRole);
            if (inLog.contains(shown[row]))
                QCOMPARE(id.toULongLong(), shown[row]);
            else
                QVERIFY2(!id.isValid() && !model.index(row).data().isValid(),
                         qPrintable(QStringLiteral("row %1 of a gone entry").arg(row)));
        }
        // Rows of gone entries are laid out and drawn without harm meanwhile.
        f.list()->scrollToTop();
        QVERIFY(!f.list()->viewport()->grab().isNull());
        f.list()->scrollToBottom();

        QTRY_COMPARE(announced.count(), 1);
        QVERIFY(modelMatchesLog(model, *f.manager));
        QCOMPARE(resets.count(), 0);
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
            QCOMPARE(newestShown.data(LogModel::IdRole).toULongLong(), shown.last());
        } else {
            QVERIFY(!newestShown.isValid());
        }
        // And the list follows the newest line again.
        if (model.rowCount() > 0)
            QCOMPARE(f.scrollBar()->value(), f.scrollBar()->maximum());
        QTest::qWait(2 * LogModel::frameMilliseconds);
        QCOMPARE(announced.count(), 1); // nothing left over
    }

    // A clear reaches the list at once: until then it would still list the old rows, every one
    // of them empty, to whoever walks them (assistive technology does).
    void clearIsAnnouncedAtOnce_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        const int max = SerialPortManager::maxLogEntries;
        QTest::newRow("clear alone") << 50 << 0;
        QTest::newRow("clear of an empty log") << 0 << 0;
        QTest::newRow("clear of a full log, then lines") << max << 3;
        QTest::newRow("clear, then more than the cap") << max << max + 200;
    }

    void clearIsAnnouncedAtOnce() {
        QFETCH(int, before);
        QFETCH(int, after);
        Fixture f;
        LogModel& model = *f.view->model();
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        f.appendShown(before);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

        f.manager->clearLog();
        QCOMPARE(resets.count(), 1);
        QCOMPARE(model.rowCount(), 0);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(f.list());
        QVERIFY(accessible);
        QCOMPARE(accessible->childCount(), 0);

        // What comes after is announced as usual, from the top.
        f.append(after);
        QCOMPARE(model.rowCount(), 0);
        QTRY_VERIFY(modelMatchesLog(model, *f.manager));
        QCOMPARE(inserted.count(), after > 0 ? 1 : 0);
        QCOMPARE(resets.count(), 1);
        QCOMPARE(accessible->childCount(), model.rowCount());
        if (after > 0) {
            QVERIFY(f.view->isFollowing());
            QCOMPARE(f.scrollBar()->value(), f.scrollBar()->maximum());
        }
    }

    void followsTheNewestLineAtTheBottom() {
        Fixture f;
        f.appendShown(100);
        QVERIFY(f.newestAtBottom());
        QVERIFY(f.view->isFollowing());
        f.appendShown(1);
        QVERIFY(f.newestAtBottom());

        // Also when the log is full and its count no longer changes.
        f.appendShown(SerialPortManager::maxLogEntries);
        QVERIFY(f.newestAtBottom());
        f.appendShown(1);
        QCOMPARE(f.manager->logEntries().size(), size_t(SerialPortManager::maxLogEntries));
        QVERIFY(f.newestAtBottom());

        // Narrower and shorter: rows wrap taller and fewer fit; it stays at the bottom.
        f.view->resize(200, 120);
        QTRY_VERIFY(f.newestAtBottom());
        QVERIFY(f.view->isFollowing());
        QVERIFY(f.newLinesButton()->isHidden());

        // Cleared: nothing to follow; the next line shows at the top.
        f.manager->clearLog();
        QCOMPARE(f.view->model()->rowCount(), 0);
        f.appendShown(1);
        QCOMPARE(f.rowRect(0).top(), LogView::rowSpacing / 2);
        QCOMPARE(f.scrollBar()->value(), 0);
    }

    // Scrolled up, the line under the top edge stays where it is while lines come in below and,
    // at the cap, the oldest leave above. Once the lines in view themselves have left, the view
    // shows the oldest kept line.
    void scrolledUpHoldsStill_data() {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("appended");
        QTest::addColumn<bool>("held");
        QTest::addColumn<QString>("button");
        const int max = SerialPortManager::maxLogEntries;
        QTest::newRow("lines below, under the cap") << 100 << 20 << true << "20 new lines";
        QTest::newRow("one line") << 100 << 1 << true << "1 new line";
        QTest::newRow("at the cap, old lines leave") << max << 20 << true << "20 new lines";
        QTest::newRow("at the cap, the lines in view leave")
            << max << max - 100 << false << "900 new lines";
        QTest::newRow("more than the log holds") << max << max + 500 << false << "1,000 new lines";
    }

    void scrolledUpHoldsStill() {
        QFETCH(int, before);
        QFETCH(int, appended);
        QFETCH(bool, held);
        QFETCH(QString, button);
        Fixture f;
        f.appendShown(before);
        // The user scrolls to line 60, and a little into it.
        LogModel& model = *f.view->model();
        f.list()->scrollTo(model.index(60), QAbstractItemView::PositionAtTop);
        f.scrollBar()->setValue(f.scrollBar()->value() + 3);
        QVERIFY(!f.view->isFollowing());
        const qulonglong top = model.index(60).data(LogModel::IdRole).toULongLong();
        const int topY = f.rowRect(60).top();
        QVERIFY(f.newLinesButton()->isHidden());

        f.appendShown(appended);
        QVERIFY(!f.view->isFollowing());
        if (held) {
            const int removed = before + appended - int(f.manager->logEntries().size());
            const int row = 60 - removed;
            QCOMPARE(model.index(row).data(LogModel::IdRole).toULongLong(), top);
            QCOMPARE(f.rowRect(row).top(), topY);
        } else {
            QCOMPARE(f.scrollBar()->value(), 0);
        }
        QTRY_VERIFY(f.newLinesButton()->isVisible());
        QCOMPARE(f.newLinesButton()->text(), button);
        // It lies over the list's lower edge, inside the list.
        const QRect list(f.list()->mapTo(f.view.get(), QPoint(0, 0)), f.list()->size());
        QVERIFY(list.contains(f.newLinesButton()->geometry()));
        QVERIFY(f.newLinesButton()->geometry().center().y() > list.center().y());

        // It leads back to the newest line, which the list then follows again.
        QTest::mouseClick(f.newLinesButton(), Qt::LeftButton);
        QVERIFY(f.newestAtBottom());
        QVERIFY(f.view->isFollowing());
        QVERIFY(f.newLinesButton()->isHidden());
        f.appendShown(1);
        QVERIFY(f.newestAtBottom());
    }

    // The count goes on until the user is back at the bottom, by the button or by scrolling; a
    // clear starts afresh.
    void newLinesCount() {
        Fixture f;
        f.appendShown(100);
        f.scrollBar()->setValue(0);
        QVERIFY(!f.view->isFollowing());
        QVERIFY(f.newLinesButton()->isHidden()); // nothing new yet
        f.appendShown(3);
        QTRY_COMPARE(f.newLinesButton()->text(), QStringLiteral("3 new lines"));
        f.appendShown(1);
        QTRY_COMPARE(f.newLinesButton()->text(), QStringLiteral("4 new lines"));
        QVERIFY(f.newLinesButton()->isVisible());
        QCOMPARE(f.newLinesButton()->accessibleName(), QStringLiteral("4 new lines"));

        f.scrollBar()->setValue(f.scrollBar()->maximum());
        QVERIFY(f.view->isFollowing());
        QVERIFY(f.newLinesButton()->isHidden());
        f.appendShown(2);
        QVERIFY(f.newestAtBottom());
        QVERIFY(f.newLinesButton()->isHidden());

        f.scrollBar()->setValue(0);
        f.appendShown(2);
        QTRY_COMPARE(f.newLinesButton()->text(), QStringLiteral("2 new lines"));
        f.manager->clearLog();
        QVERIFY(f.view->isFollowing());
        QVERIFY(f.newLinesButton()->isHidden());
        f.appendShown(200);
        QVERIFY(f.newestAtBottom());
    }

    // While the oldest rows leave, the current row is not moved on from row to row: the list
    // would announce each move to assistive technology (and scroll to it) at every frame.
    void currentRowStaysPut_data() {
        QTest::addColumn<bool>("following");
        QTest::addColumn<int>("currentRow");
        QTest::addColumn<bool>("currentStays");
        QTest::newRow("following, current row leaves") << true << 0 << false;
        QTest::newRow("scrolled up, current row leaves") << false << 0 << false;
        QTest::newRow("following, current row stays") << true << 900 << true;
    }

    void currentRowStaysPut() {
        QFETCH(bool, following);
        QFETCH(int, currentRow);
        QFETCH(bool, currentStays);
        Fixture f;
        QVERIFY(QTest::qWaitForWindowActive(f.view.get()));
        f.appendShown(SerialPortManager::maxLogEntries);
        f.list()->setFocus(Qt::TabFocusReason);
        QVERIFY(f.list()->hasFocus());
        LogModel& model = *f.view->model();
        f.list()->selectionModel()->setCurrentIndex(model.index(currentRow),
                                                    QItemSelectionModel::NoUpdate);
        const qulonglong current = model.index(currentRow).data(LogModel::IdRole).toULongLong();
        if (following) {
            f.list()->scrollToBottom();
        } else {
            f.list()->scrollTo(model.index(500), QAbstractItemView::PositionAtTop);
        }
        QCOMPARE(f.view->isFollowing(), following);
        const int value = f.scrollBar()->value();
        QSignalSpy changes(f.list()->selectionModel(), &QItemSelectionModel::currentChanged);

        // Five frames of a flood at the cap.
        for (int frame = 0; frame < 5; ++frame)
            f.appendShown(30);

        int toRows = 0;
        for (const QList<QVariant>& change : changes)
            toRows += change.at(0).toModelIndex().isValid() ? 1 : 0;
        QCOMPARE(toRows, 0);
        if (currentStays) {
            QCOMPARE(changes.count(), 0);
            QCOMPARE(f.list()->currentIndex().data(LogModel::IdRole).toULongLong(), current);
        } else {
            QCOMPARE(changes.count(), 1);
            QVERIFY(!f.list()->currentIndex().isValid());
        }
        QCOMPARE(f.view->isFollowing(), following);
        if (following)
            QVERIFY(f.newestAtBottom());
        else
            QVERIFY(f.scrollBar()->value() < value); // held: moved up with its rows
    }

    // An assistive technology that reads what changes: every event the list sends must name a
    // row it has, also while the oldest rows leave at the cap with a row current and selected.
    void assistiveTechnologyFindsEveryAnnouncedRow_data() {
        QTest::addColumn<int>("currentRow"); // -1: none
        QTest::addColumn<bool>("following");
        QTest::addColumn<int>("perFrame");
        QTest::newRow("no current row") << -1 << true << 70;
        QTest::newRow("current row near the end, following") << 990 << true << 70;
        QTest::newRow("current row near the end, scrolled up") << 990 << false << 70;
        QTest::newRow("current row leaves") << 5 << true << 70;
        QTest::newRow("every row replaced in a frame") << 990 << true << 1500;
        QTest::newRow("every row replaced, scrolled up") << 990 << false << 1500;
    }
    void assistiveTechnologyFindsEveryAnnouncedRow() {
        QFETCH(int, currentRow);
        QFETCH(bool, following);
        QFETCH(int, perFrame);
        ScreenReader reader;
        QVERIFY(reader.isActive());
        Fixture f;
        QVERIFY(QTest::qWaitForWindowActive(f.view.get()));
        f.list()->setFocus(Qt::TabFocusReason);
        f.appendShown(SerialPortManager::maxLogEntries);
        LogModel& model = *f.view->model();
        if (currentRow >= 0)
            f.list()->selectionModel()->setCurrentIndex(model.index(currentRow),
                                                        QItemSelectionModel::ClearAndSelect);
        if (!following)
            f.list()->scrollTo(model.index(500), QAbstractItemView::PositionAtTop);
        // Frames of a flood at the cap, and the reader walking the list between them.
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(f.list());
        QVERIFY(list);
        for (int frame = 0; frame < 10; ++frame) {
            f.appendShown(perFrame);
            for (int i = 0; i < list->childCount(); i += 97)
                QVERIFY(list->child(i));
            if (QAccessibleInterface* focus = list->focusChild())
                QCOMPARE(focus->text(QAccessible::Name),
                         f.list()->currentIndex().data(Qt::DisplayRole).toString());
            if (QAccessibleTableInterface* table = list->tableInterface())
                for (QAccessibleInterface* item : table->selectedCells())
                    QVERIFY(item->isValid());
        }
        QCOMPARE_GT(ScreenReader::events, 0);
        QCOMPARE(ScreenReader::warnings, QStringList());
    }

    // A screen reader asks over D-Bus, apart from the window, so it can ask for a row that the
    // list had when it counted but has no longer (the log cleared meanwhile): it gets nothing,
    // and Qt says nothing of it. An item it holds stays with its line while older ones leave.
    void screenReaderAsksForARowTheListNoLongerHas() {
        ScreenReader reader;
        QVERIFY(reader.isActive());
        Fixture f;
        f.appendShown(SerialPortManager::maxLogEntries);
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(f.list());
        QVERIFY(list && list->tableInterface());
        const int counted = list->childCount();
        QCOMPARE(counted, SerialPortManager::maxLogEntries);
        QAccessibleInterface* newest = list->child(counted - 1);
        QVERIFY(newest);
        const QString newestLine = newest->text(QAccessible::Name);
        QCOMPARE(newestLine, f.view->model()->index(counted - 1).data().toString());

        f.appendShown(10); // ten older lines leave
        QCOMPARE(list->indexOfChild(newest), counted - 11);
        QCOMPARE(newest->text(QAccessible::Name), newestLine);
        QCOMPARE(newest->tableCellInterface()->rowIndex(), counted - 11);

        f.manager->clearLog();
        f.appendShown(70);
        QCOMPARE(list->childCount(), 70);
        QCOMPARE(list->child(70), nullptr);
        QCOMPARE(list->child(counted - 1), nullptr);
        QCOMPARE(list->tableInterface()->cellAt(500, 0), nullptr);
        QVERIFY(list->child(69));
        QCOMPARE(list->child(69)->text(QAccessible::Name),
                 f.view->model()->index(69).data().toString());
        QCOMPARE(ScreenReader::warnings, QStringList());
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

    // With milliseconds: three decimals right after the seconds, behind the locale's decimal
    // point, wherever the seconds stand.
    void timeOfDayWithMilliseconds_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected");
        QTest::newRow("US English, marker after") << "en_US"
                                                  << "3:07:09.045 PM";
        QTest::newRow("German, decimal comma") << "de_DE"
                                               << "15:07:09,045";
        QTest::newRow("quoted units after the seconds") << "fr_CA"
                                                        << "15 h 07 min 09,045 s";
        QTest::newRow("own digits and point") << "fa_IR"
                                              << "۱۵:۰۷:۰۹٫۰۴۵";
    }

    void timeOfDayWithMilliseconds() {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        const QLocale l(locale);
        QCOMPARE(l.toString(QTime(15, 7, 9, 45), timeOfDayFormat(l, true)), expected);
    }

    // The row shows the time of day; hovering it shows the full date and time to the
    // millisecond.
    void hoverShowsTheFullTime() {
        Fixture f;
        QVERIFY(QTest::qWaitForWindowActive(f.view.get()));
        f.appendKnownLines();
        QTRY_COMPARE(f.view->model()->rowCount(), 4);
        QCOMPARE(f.view->delegate()->timeText(Fixture::at(1, 7, 9, 5)),
                 QStringLiteral("3:07:09 PM"));
        const auto hover = [&](int row) {
            const QPoint point = f.rowRect(row).center();
            QHelpEvent tip(QEvent::ToolTip, point, f.list()->viewport()->mapToGlobal(point));
            QApplication::sendEvent(f.list()->viewport(), &tip);
        };
        hover(0);
        QTRY_COMPARE(QToolTip::text(), QStringLiteral("Friday, March 1, 2024 3:07:09.005 PM"));
        hover(3);
        QTRY_COMPARE(QToolTip::text(), QStringLiteral("Saturday, March 2, 2024 12:00:00.000 AM"));
        QToolTip::hideText();
    }

    // A press's outcome line shows its round trip at its right edge in the time's colour; the
    // message keeps its text and wraps short of it.
    void roundTripBesideTheMessage() {
        Fixture f({}, {400, 300});
        const QString blocks = QStringLiteral("\u2588\u2588\u2588");
        f.appendAt(blocks, Fixture::at(1, 7, 9, 5), 12345, LogEntryType::apiResponse);
        f.appendAt(blocks.repeated(70), Fixture::at(1, 7, 9, 5), 12345, LogEntryType::apiResponse);
        QTRY_COMPARE(f.view->model()->rowCount(), 2);
        QCOMPARE(f.view->model()->index(0).data().toString(), blocks);
        QCOMPARE(f.view->delegate()->roundTripText(12345), QStringLiteral("12.3 ms"));

        const QFontMetrics caption(Appearance::monospacedCaptionFont());
        const int width = caption.horizontalAdvance(QStringLiteral("12.3 ms"));
        const QColor base = f.list()->palette().color(QPalette::Base);
        const QColor secondary = Appearance::secondaryColor(f.list()->palette());
        const int darkest = 255 - qRound(secondary.alphaF() * (255 - secondary.value()));
        const auto coloured = [](QColor c) { return std::abs(c.red() - c.blue()) > 8; };
        for (int row = 0; row < 2; ++row) {
            const QImage image = f.render(row);
            const QRect roundTrip(image.width() - width, 0, width, caption.height());
            const QRect column(image.width() - width, 0, width, image.height());
            QVERIFY(countPixels(image, roundTrip, [&](QColor c) { return c != base; }) > 10);
            QCOMPARE(countPixels(image, roundTrip,
                                 [&](QColor c) { return coloured(c) || c.value() < darkest - 8; }),
                     0);
            // No message ink in its column, on any line.
            QCOMPARE(countPixels(image, column, coloured), 0);
        }
        const int lineHeight = QFontMetrics(Appearance::monospacedBodyFont()).height();
        QVERIFY(f.rowRect(1).height() >= 2 * lineHeight);
    }

    // Extended selection; Ctrl+C copies the selected lines, oldest first, as time with
    // milliseconds, a space and the message (and the round trip after a tab).
    void copiesTheSelectedLines_data() {
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<QList<int>>("modifiers");
        QTest::addColumn<QString>("expected"); // empty: the clipboard is left alone
        const int ctrl = Qt::ControlModifier;
        const int shift = Qt::ShiftModifier;
        QTest::newRow("one line") << QList<int>{2} << QList<int>{0}
                                  << "15:07:10.999 Received: '1' (0x31)";
        QTest::newRow("picked out of order")
            << QList<int>{3, 0} << QList<int>{0, ctrl}
            << "15:07:09.005 first\n00:00:00.000 Port disconnected";
        QTest::newRow("a range") << QList<int>{0, 2} << QList<int>{0, shift}
                                 << "15:07:09.005 first\n"
                                    "15:07:09.120 -> Server notified: player Red (2 SSE "
                                    "clients)\t12.3 ms\n"
                                    "15:07:10.999 Received: '1' (0x31)";
        QTest::newRow("one taken out again")
            << QList<int>{0, 2, 1} << QList<int>{0, shift, ctrl}
            << "15:07:09.005 first\n15:07:10.999 Received: '1' (0x31)";
        QTest::newRow("nothing selected") << QList<int>{} << QList<int>{} << "";
    }

    void copiesTheSelectedLines() {
        QFETCH(QList<int>, clicks);
        QFETCH(QList<int>, modifiers);
        QFETCH(QString, expected);
        Fixture f({}, {600, 300});
        QVERIFY(QTest::qWaitForWindowActive(f.view.get()));
        f.appendKnownLines();
        QTRY_COMPARE(f.view->model()->rowCount(), 4);
        for (qsizetype i = 0; i < clicks.size(); ++i)
            QTest::mouseClick(f.list()->viewport(), Qt::LeftButton,
                              Qt::KeyboardModifiers(modifiers[i]), f.rowRect(clicks[i]).center());
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));

        QTest::keySequence(f.list(), QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 expected.isEmpty() ? QStringLiteral("before") : expected);

        // Selected rows show it (the current one under the style's focus frame, which may tint it).
        QSet<int> selected;
        for (const QModelIndex& index : f.list()->selectionModel()->selectedRows())
            selected << index.row();
        const QImage image = f.list()->viewport()->grab().toImage();
        const QColor highlight = f.list()->palette().color(QPalette::Active, QPalette::Highlight);
        for (int row = 0; row < 4; ++row) {
            const QRect rect = f.rowRect(row);
            const int lit = countPixels(image, rect, [&](QColor c) {
                return std::abs(c.red() - highlight.red()) +
                           std::abs(c.green() - highlight.green()) +
                           std::abs(c.blue() - highlight.blue()) <
                       24;
            });
            if (selected.contains(row))
                QVERIFY2(lit > rect.width() * rect.height() / 4, qPrintable(QString::number(row)));
            else
                QVERIFY2(lit == 0, qPrintable(QString::number(row)));
        }
    }

    // The context menu: Copy (with a selection), Copy All, Save Log..., room for more, Clear.
    void contextMenu() {
        Fixture f({}, {600, 300});
        QVERIFY(QTest::qWaitForWindowActive(f.view.get()));
        f.appendKnownLines();
        QTRY_COMPARE(f.view->model()->rowCount(), 4);
        QMenu* menu = f.view->contextMenu();
        const auto open = [&] {
            const QPoint point = f.rowRect(1).center();
            QContextMenuEvent event(QContextMenuEvent::Mouse, point,
                                    f.list()->viewport()->mapToGlobal(point));
            QApplication::sendEvent(f.list()->viewport(), &event);
            QTRY_VERIFY(menu->isVisible());
        };
        const auto entries = [&] {
            QStringList out;
            for (const QAction* action : menu->actions())
                out << (action->isSeparator() ? QStringLiteral("-")
                        : action->isEnabled() ? action->text()
                                              : QStringLiteral("(%1)").arg(action->text()));
            return out;
        };
        auto* folder = new QAction(QStringLiteral("Open Folder"), f.view.get());
        f.view->addMenuAction(folder);

        open();
        QCOMPARE(entries(), (QStringList{"(&Copy)", "Copy &All", "-", "&Save Log\u2026",
                                         "Open Folder", "-", "C&lear"}));
        QAction* copyAll = menu->actions().at(1);
        menu->hide();
        copyAll->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text().split(u'\n').size(), 4);
        QVERIFY(QGuiApplication::clipboard()->text().startsWith(
            QStringLiteral("15:07:09.005 first\n15:07:09.120 -> Server notified")));

        QTest::mouseClick(f.list()->viewport(), Qt::LeftButton, {}, f.rowRect(1).center());
        open();
        QVERIFY(menu->actions().at(0)->isEnabled());
        // Its access key clears the log.
        QTest::keyClick(menu, Qt::Key_L);
        QTRY_VERIFY(!menu->isVisible());
        QVERIFY(f.manager->logEntries().empty());
        QCOMPARE(f.view->model()->rowCount(), 0);
        open();
        QCOMPARE(entries(), (QStringList{"(&Copy)", "(Copy &All)", "-", "(&Save Log\u2026)",
                                         "Open Folder", "-", "C&lear"}));
        menu->hide();
    }

    // Save Log... (Ctrl+S) writes every kept line with its full date and time to the file the
    // user picks, or, when that fails, says so in a message box and in the log and leaves any
    // file already there as it was.
    void savesTheLog_data() {
        QTest::addColumn<QString>("target"); // in a fresh directory; empty: cancelled
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<int>("fileSizeLimit"); // 0: none
        QTest::addColumn<bool>("saved");
        QTest::newRow("a new file") << "log.txt" << QByteArray() << 0 << true;
        QTest::newRow("over an existing file") << "log.txt" << QByteArray("old\n") << 0 << true;
        QTest::newRow("beneath a plain file") << "plain/log.txt" << QByteArray() << 0 << false;
        QTest::newRow("the disk fills up midway")
            << "log.txt" << QByteArray("old\n") << 200 << false;
        QTest::newRow("cancelled") << "" << QByteArray() << 0 << false;
    }

    void savesTheLog() {
        QFETCH(QString, target);
        QFETCH(QByteArray, existing);
        QFETCH(int, fileSizeLimit);
        QFETCH(bool, saved);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile plain(dir.filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        const QString path = target.isEmpty() ? QString() : dir.filePath(target);
        if (!existing.isNull()) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(existing);
        }
        const QStringList before =
            QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);

        Fixture f;
        QVERIFY(QTest::qWaitForWindowActive(f.view.get()));
        f.appendKnownLines();
        const QString longLine = QStringLiteral("0123456789").repeated(30);
        f.appendAt(longLine, Fixture::at(13, 59, 59, 999));
        const QByteArray expected =
            "2024-03-01T15:07:09.005+14:00 first\n"
            "2024-03-01T15:07:09.120+14:00 -> Server notified: player Red (2 SSE clients)"
            "\t12.3 ms\n"
            "2024-03-01T15:07:10.999+14:00 Received: '1' (0x31)\n"
            "2024-03-02T00:00:00.000+14:00 Port disconnected\n"
            "2024-03-02T03:59:59.999+14:00 " +
            longLine.toUtf8() + "\n";
        const size_t lines = f.manager->logEntries().size();

        QString suggested;
        f.view->setSavePathChooser([&](QWidget* parent, const QString& suggestion) {
            suggested = suggestion;
            [&] { QCOMPARE(parent, f.view->window()); }();
            return path;
        });
        rlimit limit{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &limit) == 0);
        const rlimit unlimited = limit;
        if (fileSizeLimit > 0) {
            // Writes past it fail with EFBIG, as on a full disk.
            std::signal(SIGXFSZ, SIG_IGN);
            limit.rlim_cur = rlim_t(fileSizeLimit);
            QVERIFY(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        }
        QTest::keySequence(f.view.get(), QKeySequence::Save);
        QVERIFY(setrlimit(RLIMIT_FSIZE, &unlimited) == 0);

        QVERIFY2(QFileInfo(suggested).fileName().startsWith(QStringLiteral("tapwarden-log-")) &&
                     suggested.endsWith(QStringLiteral(".txt")) &&
                     QFileInfo(suggested).dir().exists(),
                 qPrintable(suggested));
        auto* box = f.view->findChild<QMessageBox*>(QStringLiteral("saveLogFailed"));
        const QStringList after =
            QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        if (saved) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), expected);
            QCOMPARE(f.manager->logEntries().size(), lines + 1);
            QCOMPARE(f.manager->logEntries().back().message,
                     QStringLiteral("Log saved to ") + path);
            QVERIFY(!box);
            QStringList entries = before;
            if (!entries.contains(QStringLiteral("log.txt")))
                entries << QStringLiteral("log.txt");
            entries.sort();
            QCOMPARE(after, entries);
        } else if (!path.isEmpty()) {
            QVERIFY(box);
            QTRY_VERIFY(box->isVisible());
            QVERIFY(box->text().contains(path));
            QVERIFY(!box->informativeText().isEmpty());
            QCOMPARE(f.manager->logEntries().size(), lines + 1);
            const LogEntry& line = f.manager->logEntries().back();
            QCOMPARE(line.type, LogEntryType::error);
            QCOMPARE(line.message, QStringLiteral("Could not save the log to ") + path +
                                       QStringLiteral(": ") + box->informativeText());
            // Nothing left behind, and what was there is as it was.
            QCOMPARE(after, before);
            if (!existing.isNull()) {
                QFile file(path);
                QVERIFY(file.open(QIODevice::ReadOnly));
                QCOMPARE(file.readAll(), existing);
            }
            box->close();
        } else {
            QCOMPARE(f.manager->logEntries().size(), lines);
            QVERIFY(!box);
            QCOMPARE(after, before);
        }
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

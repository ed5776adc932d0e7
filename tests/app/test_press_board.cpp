// The press board and the window's console keys: who pressed first and the gaps of the others
// from a real device and a real server, Next Question by button and by Space (and a space
// typed into a text field staying a space), the board alone full screen, the zoom and the
// milliseconds option and their memory, and the question in the press record.
#include "app/ContentView.h"
#include "app/PressBoard.h"
#include "app/TapwardenApp.h"
#include "app/log/LogDelegate.h"
#include "app/log/LogModel.h"
#include "app/log/LogView.h"
#include "base/PressOutcome.h"
#include "manager/PressRecord.h"
#include "manager/Settings.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/ThreadedHttpServer.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

HttpTestServer::Response answer(const char* player) {
    return {.body = QStringLiteral(R"({"player":"%1","clientsNotified":2})")
                        .arg(QLatin1String(player))
                        .toUtf8()};
}

// The window on a pseudo-terminal box, connected, with no sound; its requests go to `server`
// when one is given, and presses are recorded in `recordDir` when one is given.
struct Console {
    explicit Console(HttpTestServer* server = nullptr, const QString& recordDir = {}) {
        SerialPortManager::Options options = optionsOnDevice(device);
        options.pressRecordDirectory = recordDir;
        view = std::make_unique<ContentView>(options);
        view->resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight);
        view->show();
        SerialPortManager& m = view->manager();
        m.setPlaySoundLocally(false);
        m.setMakeApiRequest(server != nullptr);
        if (server)
            m.setUrlPrefix(server->origin());
        m.setSelectedPort(device.slavePath());
        m.connect();
        read = std::make_unique<QSignalSpy>(&m, &SerialPortManager::pressRead);
        settled = std::make_unique<QSignalSpy>(&m, &SerialPortManager::pressSettled);
    }
    SerialPortManager& manager() const { return view->manager(); }
    PressBoard& board() const { return *view->board(); }
    // Sends `button` and waits until its press has ended.
    bool press(char button) {
        const qsizetype before = settled->count();
        return device.write(QByteArray(1, button)) &&
               QTest::qWaitFor([&] { return settled->count() > before; }, 10000);
    }

    PtyDevice device;
    std::unique_ptr<ContentView> view;
    std::unique_ptr<QSignalSpy> read;
    std::unique_ptr<QSignalSpy> settled;
};

PressEvent eventAt(const QSignalSpy& spy, qsizetype i) {
    return spy.at(i).at(0).value<PressEvent>();
}

QString gapText(qint64 ns) {
    return QStringLiteral("+%1 s").arg(QString::number(double(ns) / 1e9, 'f', 3));
}

} // namespace

class PressBoardTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        qputenv("PULSE_SERVER", "unix:/nonexistent/tapwarden-test");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Three presses of one question: the first large with its player once answered, the others
    // in order with their gaps from the read times; the answers come in press order.
    void showsWhoPressedFirstAndTheGaps() {
        HttpTestServer server;
        QVERIFY(server.isListening());
        // A name that looks like a placeholder stays the name.
        for (const char* player : {"Team Red", "Team %3 Blue", "Team Red"})
            server.queueResponse(answer(player));
        Console c(&server);
        QVERIFY(c.manager().isConnected());
        PressBoard& board = c.board();
        QCOMPARE(board.announcement(), QString());
        QCOMPARE(board.firstPressTile()->button(), QChar());

        // Watched between the "Received" line and the answer: the board shows the press at
        // once, the player only when the answer is in.
        bool firstShownBeforeItsAnswer = false;
        QObject::connect(&c.manager(), &SerialPortManager::pressRead, &board, [&] {
            if (board.presses().size() == 1)
                firstShownBeforeItsAnswer = board.firstPressTile()->button() == u'1' &&
                                            board.firstPressTile()->player().isEmpty();
        });
        QVERIFY(c.press('1'));
        QTest::qWait(60);
        QVERIFY(c.press('2'));
        QVERIFY(c.device.write("x")); // a stray byte is no press
        QVERIFY(c.press('1'));
        QVERIFY(firstShownBeforeItsAnswer);

        QCOMPARE(board.presses().size(), size_t(3));
        QCOMPARE(board.firstPressTile()->button(), QChar(u'1'));
        QCOMPARE(board.firstPressTile()->player(), QStringLiteral("Team Red"));
        QCOMPARE(board.firstPressTile()->time(), board.timeText(board.presses()[0]));
        QVERIFY2(board.firstPressTile()->time().contains(QRegularExpression(R"(\d\d\.\d{3})")),
                 qPrintable(board.firstPressTile()->time()));
        QCOMPARE(board.announcement(), QStringLiteral("Button 1 first, Team Red"));
        QCOMPARE(board.firstPressTile()->accessibleDescription(), board.announcement());

        const qint64 first = eventAt(*c.read, 0).readAtNs;
        QListWidget* later = board.laterList();
        QCOMPARE(later->count(), 2);
        const QString second = later->item(0)->text();
        const QString third = later->item(1)->text();
        QVERIFY2(second.startsWith(u'2') && second.contains(QStringLiteral("Team %3 Blue")) &&
                     second.endsWith(gapText(eventAt(*c.read, 1).readAtNs - first)),
                 qPrintable(second));
        QVERIFY2(third.startsWith(u'1') && third.contains(QStringLiteral("Team Red")) &&
                     third.endsWith(gapText(eventAt(*c.read, 2).readAtNs - first)),
                 qPrintable(third));
        QCOMPARE_GE(eventAt(*c.read, 1).readAtNs - first, 60'000'000);
        QCOMPARE(board.count(u'1'), 2);
        QCOMPARE(board.count(u'2'), 1);
        QCOMPARE(board.countsLabel()->text(), QStringLiteral("Presses so far: 1 × 2, 2 × 1"));

        // The parts are named for screen readers.
        QCOMPARE(board.firstPressTile()->accessibleName(), QStringLiteral("First press"));
        QCOMPARE(later->accessibleName(), QStringLiteral("Later presses"));
        QCOMPARE(board.nextQuestionButton()->accessibleName(), QStringLiteral("Next question"));
    }

    // A press whose answer is no player, and presses with requests off, still count and show.
    void pressesWithoutAPlayer() {
        HttpTestServer server;
        server.queueResponse({.status = 503});
        Console c(&server);
        QVERIFY(c.press('2'));
        c.manager().setMakeApiRequest(false);
        QVERIFY(c.press('1'));
        const PressBoard& board = c.board();
        QCOMPARE(board.announcement(), QStringLiteral("Button 2 first"));
        QCOMPARE(board.laterList()->count(), 1);
        QVERIFY2(board.laterList()->item(0)->text().contains(QStringLiteral("no player")),
                 qPrintable(board.laterList()->item(0)->text()));
    }

    // A stuck button within one question: the board lists the first presses and counts the
    // rest on one line, and the next question starts afresh.
    void aStuckButtonKeepsTheBoardSmall() {
        Console c;
        const int presses = 3 * int(PressBoard::maxLaterPresses);
        QVERIFY(c.device.write(QByteArray(presses, '1')));
        QTRY_COMPARE(c.settled->count(), presses);
        const PressBoard& board = c.board();
        QCOMPARE(board.count(u'1'), presses);
        QCOMPARE(board.presses().size(), PressBoard::maxLaterPresses + 1);
        QListWidget* later = board.laterList();
        QCOMPARE(later->count(), int(PressBoard::maxLaterPresses) + 1);
        QVERIFY2(later->item(later->count() - 2)->text().startsWith(u'1'),
                 qPrintable(later->item(later->count() - 2)->text()));
        QCOMPARE(
            later->item(later->count() - 1)->text(),
            QStringLiteral("\u2026 and %1 more").arg(presses - 1 - PressBoard::maxLaterPresses));

        c.manager().nextQuestion();
        QVERIFY(c.press('2'));
        QVERIFY(c.press('2'));
        QCOMPARE(board.announcement(), QStringLiteral("Button 2 first"));
        QCOMPARE(later->count(), 1);
    }

    // A press read just before Next Question, whose line the window takes in only after it,
    // belongs to the question it was read in (as its record row says), not to the next one.
    void aPressReadBeforeNextQuestionStaysInItsQuestion() {
        ThreadedHttpServer server;
        QTemporaryDir records;
        Console c(nullptr, records.path());
        c.manager().setUrlPrefix(server.origin());
        c.manager().setMakeApiRequest(true);
        // No turn of the event loop until its request has reached the server: by then the read
        // loop has read it and taken its question.
        QVERIFY(c.device.write("1"));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.arrivalCount() == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QCOMPARE(server.arrivalCount(), size_t(1));
        QCOMPARE(c.read->count(), 0);
        c.manager().nextQuestion();
        QTRY_COMPARE(c.settled->count(), 1);
        QCOMPARE(c.read->count(), 1);
        const PressBoard& board = c.board();
        QCOMPARE(board.presses().size(), size_t(0));
        QCOMPARE(board.firstPressTile()->button(), QChar());
        QCOMPARE(board.count(u'1'), 1); // counted all the same

        QVERIFY(c.press('2'));
        QCOMPARE(board.announcement(), QStringLiteral("Button 2 first, Blue"));
        QFile file(QDir(records.path()).filePath(PressRecord::fileName(QDate::currentDate())));
        // Written on the record's own thread, soon after.
        const auto recordRows = [&] {
            file.close();
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().split('\n')
                                                  : QList<QByteArray>();
        };
        QTRY_COMPARE(recordRows().size(), 3);
        const QList<QByteArray> rows = recordRows();
        QCOMPARE(rows[1].trimmed().split(',').last(), QByteArray("1"));
        QCOMPARE(rows[2].trimmed().split(',').last(), QByteArray("2"));
    }

    void nextQuestion_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("button") << QStringLiteral("button");
        QTest::newRow("Space on the log") << QStringLiteral("space on log");
        QTest::newRow("Space on a focused button") << QStringLiteral("space on button");
    }
    // Clears the board, counts the question, logs it, and the next press is recorded with it.
    void nextQuestion() {
        QFETCH(QString, how);
        QTemporaryDir records;
        Console c(nullptr, records.path());
        QVERIFY(QTest::qWaitForWindowActive(c.view.get()));
        QVERIFY(c.press('1'));
        QVERIFY(c.press('2'));
        QCOMPARE(c.board().presses().size(), size_t(2));
        QCOMPARE(c.board().questionLabel()->text(), QStringLiteral("Question 1"));

        if (how == QLatin1String("button")) {
            c.board().nextQuestionButton()->click();
        } else {
            QWidget* target = how == QLatin1String("space on log")
                                  ? static_cast<QWidget*>(c.view->logView()->list())
                                  : c.view->findChild<QPushButton*>("connectButton");
            target->setFocus();
            QVERIFY(target->hasFocus());
            QTest::keyClick(target, Qt::Key_Space);
            QVERIFY(c.manager().isConnected()); // not a click on Disconnect
        }
        QCOMPARE(c.manager().question(), quint64(2));
        QCOMPARE(c.manager().logEntries().back().message, QStringLiteral("Next question"));
        QCOMPARE(c.manager().logEntries().back().type, LogEntryType::info);
        QCOMPARE(c.board().presses().size(), size_t(0));
        QCOMPARE(c.board().laterList()->count(), 0);
        QCOMPARE(c.board().firstPressTile()->button(), QChar());
        QCOMPARE(c.board().firstPressTile()->toolTip(), QString());
        QCOMPARE(c.board().questionLabel()->text(), QStringLiteral("Question 2"));
        QCOMPARE(c.board().count(u'1'), 1); // the counts run since the start

        QVERIFY(c.press('2'));
        QCOMPARE(c.board().announcement(), QStringLiteral("Button 2 first"));
        // The record's last column is the question of each press.
        QFile file(QDir(records.path()).filePath(PressRecord::fileName(QDate::currentDate())));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> rows = file.readAll().trimmed().split('\n');
        QCOMPARE(rows.size(), 4);
        QVERIFY(rows[0].trimmed().endsWith(",question"));
        QCOMPARE(rows[1].trimmed().split(',').last(), QByteArray("1"));
        QCOMPARE(rows[2].trimmed().split(',').last(), QByteArray("1"));
        QCOMPARE(rows[3].trimmed().split(',').last(), QByteArray("2"));
    }

    // Space held down: the keyboard repeats it, the host meant one question.
    void heldSpaceIsOneQuestion() {
        Console c;
        QVERIFY(QTest::qWaitForWindowActive(c.view.get()));
        QListView* log = c.view->logView()->list();
        log->setFocus();
        QVERIFY(log->hasFocus());
        QTest::simulateEvent(log, true, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), false);
        for (int repeat = 0; repeat < 3; ++repeat)
            QTest::simulateEvent(log, true, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "),
                                 true);
        QTest::simulateEvent(log, false, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "), false);
        QCOMPARE(c.manager().question(), quint64(2));
    }

    // Space typed into a text field is a space, not the next question.
    void spaceInTheUrlFieldStaysASpace() {
        Console c;
        QVERIFY(QTest::qWaitForWindowActive(c.view.get()));
        auto* url = c.view->findChild<QLineEdit*>("urlField");
        url->setFocus();
        url->clear();
        QTest::keyClicks(url, QStringLiteral("a b"));
        QCOMPARE(url->text(), QStringLiteral("a b"));
        QCOMPARE(c.manager().question(), quint64(1));
    }

    void boardAlone_data() {
        QTest::addColumn<bool>("byButton");
        QTest::addColumn<int>("leaveKey"); // 0: the button
        QTest::newRow("F11, then Esc") << false << int(Qt::Key_Escape);
        QTest::newRow("F11, then F11") << false << int(Qt::Key_F11);
        QTest::newRow("the button, twice") << true << 0;
    }
    void boardAlone() {
        QFETCH(bool, byButton);
        QFETCH(int, leaveKey);
        Console c;
        QVERIFY(QTest::qWaitForWindowActive(c.view.get()));
        auto* connection = c.view->findChild<QGroupBox*>("connectionGroup");
        QListView* log = c.view->logView()->list();
        QVERIFY(connection->isVisible() && log->isVisible());

        if (byButton)
            c.board().fullScreenButton()->click();
        else
            QTest::keyClick(c.view.get(), Qt::Key_F11);
        QVERIFY(c.view->isBoardOnly());
        QTRY_VERIFY(c.view->windowState() & Qt::WindowFullScreen);
        QVERIFY(c.board().isVisible());
        QVERIFY(!connection->isVisible());
        QVERIFY(!log->isVisible());
        QVERIFY(!c.view->findChild<QWidget*>("statusText")->isVisible());
        // Esc is nothing while the window is as usual, Space still the next question.
        QTest::keyClick(c.view.get(), Qt::Key_Space);
        QCOMPARE(c.manager().question(), quint64(2));

        if (leaveKey == 0)
            c.board().fullScreenButton()->click();
        else
            QTest::keyClick(c.view.get(), Qt::Key(leaveKey));
        QVERIFY(!c.view->isBoardOnly());
        QTRY_VERIFY(!(c.view->windowState() & Qt::WindowFullScreen));
        QVERIFY(connection->isVisible() && log->isVisible());
        QTest::keyClick(c.view.get(), Qt::Key_Escape);
        QVERIFY(!c.view->isBoardOnly());
    }

    // Quitting with the board alone on the screen: the next start shows the window as it was
    // before, not full screen.
    void quittingFromTheBoardAloneKeepsTheWindowsPlace() {
        QTemporaryDir config;
        QRect before;
        {
            TapwardenApp app;
            ContentView* w = app.openWindow({config.path(), {}});
            QVERIFY(QTest::qWaitForWindowExposed(w));
            before = w->geometry();
            QTest::keyClick(w, Qt::Key_F11);
            QTRY_VERIFY(w->windowState() & Qt::WindowFullScreen);
            QTRY_VERIFY(w->size() != before.size());
            const QPointer<ContentView> closing = w;
            w->close();
            QTRY_VERIFY(!closing);
        }
        TapwardenApp app;
        ContentView* w = app.openWindow({config.path(), {}});
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QVERIFY(!(w->windowState() & Qt::WindowFullScreen));
        QCOMPARE(w->size(), before.size());
    }

    // The first press's number grows with the board.
    void firstPressScalesWithTheBoard() {
        FirstPressTile tile;
        tile.showPress(u'1', QStringLiteral("Team Red"), QStringLiteral("9:30:01.123 PM"));
        tile.resize(300, 150);
        const qreal small = tile.numberPointSize();
        tile.resize(1200, 600);
        QCOMPARE_GT(tile.numberPointSize(), 3.5 * small);
        // A narrow tile keeps the number within its width.
        tile.resize(60, 600);
        QCOMPARE_LT(tile.numberPointSize(), small);
    }

    // Ctrl++, Ctrl+-, Ctrl+0 and Ctrl with the wheel zoom the log and the board; the zoom and
    // the milliseconds option are remembered.
    void zoomAndMillisecondsAreRemembered() {
        QTemporaryDir config;
        {
            TapwardenApp app;
            ContentView* w = app.openWindow({config.path(), {}});
            QVERIFY(QTest::qWaitForWindowActive(w));
            LogDelegate* delegate = w->logView()->delegate();
            const qreal body = delegate->bodyFont().pointSizeF();
            const qreal later = w->board()->laterList()->font().pointSizeF();
            QTest::keyClick(w, Qt::Key_Plus, Qt::ControlModifier);
            QTest::keyClick(w, Qt::Key_Equal, Qt::ControlModifier);
            QCOMPARE(w->zoom(), 2);
            QCOMPARE(delegate->zoom(), 2);
            QCOMPARE_GT(delegate->bodyFont().pointSizeF(), body);
            QCOMPARE_GT(w->board()->laterList()->font().pointSizeF(), later);
            QTest::keyClick(w, Qt::Key_Minus, Qt::ControlModifier);
            QCOMPARE(w->zoom(), 1);
            QTest::keyClick(w, Qt::Key_0, Qt::ControlModifier);
            QCOMPARE(w->zoom(), 0);
            QCOMPARE(delegate->bodyFont().pointSizeF(), body);
            // Two notches of the wheel with Ctrl over the log.
            QWidget* viewport = w->logView()->list()->viewport();
            for (int notch = 0; notch < 2; ++notch) {
                QWheelEvent wheel(QPointF(10, 10), viewport->mapToGlobal(QPointF(10, 10)), QPoint(),
                                  QPoint(0, 120), Qt::NoButton, Qt::ControlModifier,
                                  Qt::NoScrollPhase, false);
                QApplication::sendEvent(viewport, &wheel);
            }
            QCOMPARE(w->zoom(), 2);
            for (int i = 0; i < 40; ++i)
                QTest::keyClick(w, Qt::Key_Plus, Qt::ControlModifier);
            QCOMPARE(w->zoom(), Settings::largestZoom);
            QTest::keyClick(w, Qt::Key_0, Qt::ControlModifier);
            QTest::keyClick(w, Qt::Key_Plus, Qt::ControlModifier);
            QTest::keyClick(w, Qt::Key_Plus, Qt::ControlModifier);
            QTest::keyClick(w, Qt::Key_Plus, Qt::ControlModifier);

            // The time column to the millisecond, and back.
            const QDateTime at(QDate(2024, 3, 1), QTime(10, 7, 9, 5), Qt::UTC);
            QVERIFY(!delegate->timeText(at).contains(QStringLiteral(".005")));
            w->findChild<QCheckBox*>("millisecondsBox")->click();
            QVERIFY(w->showsMilliseconds());
            QVERIFY2(delegate->timeText(at).contains(QStringLiteral(".005")),
                     qPrintable(delegate->timeText(at)));
            w->close();
        }
        TapwardenApp app;
        ContentView* w = app.openWindow({config.path(), {}});
        QCOMPARE(w->zoom(), 3);
        QCOMPARE(w->logView()->delegate()->zoom(), 3);
        QVERIFY(w->showsMilliseconds());
        QVERIFY(w->findChild<QCheckBox*>("millisecondsBox")->isChecked());
        w->findChild<QCheckBox*>("millisecondsBox")->click();
        QVERIFY(!w->showsMilliseconds());
        const QPointer<ContentView> closing = w;
        w->close();
        QTRY_VERIFY(!closing); // and its settings written
        TapwardenApp again;
        QVERIFY(!again.openWindow({config.path(), {}})->showsMilliseconds());
    }

    // A screen reader hears the first press as it comes.
    void firstPressIsAnnounced() {
        static QStringList said;
        said.clear();
        Console c;
        QPlatformAccessibility* platform =
            QGuiApplicationPrivate::platformIntegration()->accessibility();
        QVERIFY(platform);
        platform->setActive(true);
        QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            if (event->type() == QAccessible::DescriptionChanged ||
                event->type() == QAccessible::Alert)
                if (auto* widget = qobject_cast<QWidget*>(event->object());
                    widget && widget->objectName() == QLatin1String("firstPress"))
                    said << widget->accessibleName() + QStringLiteral(": ") +
                                widget->accessibleDescription();
        });
        const auto restore = qScopeGuard([platform] {
            platform->setActive(false);
            QAccessible::installUpdateHandler(nullptr);
        });
        QVERIFY(c.press('2'));
        QVERIFY(c.press('1'));
        QCOMPARE(said, (QStringList{QStringLiteral("First press: Button 2 first"),
                                    QStringLiteral("First press: Button 2 first")}));
    }
};

QTEST_MAIN(PressBoardTest)
#include "test_press_board.moc"

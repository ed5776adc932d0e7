// The press board and the window's console keys: who pressed first and the gaps of the other
// teams from a real device and a real server, a team's repeats in its own place, the board's
// own state for each connection and server condition, the teams' names and their fallbacks,
// the questions in the host's hand (Next Question by button and by Space, a space typed into a
// text field staying a space and Esc leaving the field, one back, set by hand, a new quiz, a
// restart), the board alone full screen and its sizes, the zoom and the milliseconds option and
// their memory, and the question in the press record.
#include "app/Appearance.h"
#include "app/BoardStatus.h"
#include "app/ContentView.h"
#include "app/FirstPressTile.h"
#include "app/PressBoard.h"
#include "app/TapwardenApp.h"
#include "app/Teams.h"
#include "app/log/LogDelegate.h"
#include "app/log/LogModel.h"
#include "app/log/LogView.h"
#include "base/PressOutcome.h"
#include "manager/PressRecord.h"
#include "manager/Settings.h"
#include "support/Csv.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/ThreadedHttpServer.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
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
#include <QSpinBox>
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

// The day's press record, read with a CSV reader: the header, then a row a press.
QList<QStringList> recordRows(const QTemporaryDir& records) {
    QFile file(QDir(records.path()).filePath(PressRecord::fileName(QDate::currentDate())));
    return file.open(QIODevice::ReadOnly) ? parseCsv(QString::fromUtf8(file.readAll()))
                                          : QList<QStringList>();
}

// The question column of each row of the record, after the header.
QStringList questionsOf(const QList<QStringList>& rows) {
    QStringList out;
    const qsizetype column = PressRecord::header.split(u',').indexOf(QStringLiteral("question"));
    for (qsizetype i = 1; i < rows.size(); ++i)
        out << rows[i].value(column);
    return out;
}

} // namespace

class PressBoardTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        qputenv("PULSE_SERVER", "unix:/nonexistent/tapwarden-test");
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Three presses of one question: the first team large with its player once answered, the
    // other team in a row of its own with its gap from the read times; the first team's repeat
    // counted in its own place, never a row; the answers come in press order.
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
            if (board.teams().size() == 1 && board.teams()[0].presses == 1)
                firstShownBeforeItsAnswer =
                    board.firstPressTile()->button() == u'1' &&
                    board.firstPressTile()->name() == "Button 1" &&
                    board.firstPressTile()->detail() == "waiting for the server";
        });
        QVERIFY(c.press('1'));
        QTest::qWait(60);
        QVERIFY(c.press('2'));
        QVERIFY(c.device.write("x")); // a stray byte is no press
        QVERIFY(c.press('1'));
        QVERIFY(firstShownBeforeItsAnswer);

        QCOMPARE(board.teams().size(), size_t(2));
        QCOMPARE(board.teams()[0].presses, 2);
        const FirstPressTile* tile = board.firstPressTile();
        QCOMPARE(tile->button(), QChar(u'1'));
        QCOMPARE(tile->name(), QStringLiteral("Team Red"));
        QCOMPARE(tile->time(), board.timeText(board.teams()[0]));
        QVERIFY2(tile->time().contains(QRegularExpression(R"(\d\d\.\d{3})")),
                 qPrintable(tile->time()));
        QTRY_COMPARE(tile->detail(), QStringLiteral("2 presses"));
        QCOMPARE(tile->warning(), QString());
        QCOMPARE(board.announcement(), QStringLiteral("Button 1 first, Team Red"));
        QCOMPARE(tile->accessibleDescription(), board.announcement());

        const qint64 first = eventAt(*c.read, 0).readAtNs;
        QListWidget* later = board.laterList();
        QCOMPARE(later->count(), 1);
        QCOMPARE(later->item(0)->text(), QStringLiteral("2   Team %3 Blue   ") +
                                             gapText(eventAt(*c.read, 1).readAtNs - first));
        QCOMPARE_GE(eventAt(*c.read, 1).readAtNs - first, 60'000'000);
        QCOMPARE(board.count(u'1'), 2);
        QCOMPARE(board.count(u'2'), 1);
        QTRY_COMPARE(board.countsLabel()->text(), QStringLiteral("Button 1: 2 · Button 2: 1"));

        // The parts are named for screen readers.
        QCOMPARE(tile->accessibleName(), QStringLiteral("First press"));
        QCOMPARE(later->accessibleName(), QStringLiteral("Later presses"));
        QCOMPARE(board.nextQuestionButton()->accessibleName(), QStringLiteral("Next question"));
        QCOMPARE(board.status()->accessibleName(), QStringLiteral("Board status"));
    }

    // A press whose report failed shows why, on the tile or in its row, never "no player"; the
    // board's own state says the server is failing until a press gets through. A press with
    // requests off has no player and nothing wrong.
    void aFailedReportShowsWhy_data() {
        QTest::addColumn<bool>("refused"); // no server at the port, else a 503
        QTest::addColumn<QString>("why");
        QTest::newRow("503") << false << QStringLiteral("Server error 503");
        QTest::newRow("no server") << true << QStringLiteral("Server not reachable");
    }
    void aFailedReportShowsWhy() {
        QFETCH(bool, refused);
        QFETCH(QString, why);
        HttpTestServer server;
        if (!refused) {
            server.queueResponse({.status = 503});
            server.queueResponse({.status = 503});
        }
        server.setDefaultResponse(answer("Team Blue"));
        Console c(&server);
        if (refused)
            c.manager().setUrlPrefix(
                QStringLiteral("http://127.0.0.1:%1").arg(HttpTestServer::refusedPort()));
        const PressBoard& board = c.board();
        BoardStatus* status = board.status();
        QVERIFY(!status->isVisible());
        QVERIFY(c.press('2'));
        QVERIFY(c.press('1'));
        QCOMPARE(board.announcement(), QStringLiteral("Button 2 first"));
        QCOMPARE(board.firstPressTile()->name(), QStringLiteral("Button 2"));
        QCOMPARE(board.firstPressTile()->warning(), why);
        QCOMPARE(board.laterList()->item(0)->text().section(QStringLiteral("   "), 3), why);
        QVERIFY(!board.laterList()->item(0)->text().contains(QStringLiteral("player")));
        QVERIFY(status->isVisible());
        QVERIFY(status->isSevere());
        QCOMPARE(status->text(), why + QStringLiteral(": presses not reaching the game"));

        // Back to normal, it clears.
        if (refused)
            c.manager().setUrlPrefix(server.origin());
        c.manager().nextQuestion();
        QVERIFY(c.press('1'));
        QVERIFY(!status->isVisible());
        QCOMPARE(status->text(), QString());
        QCOMPARE(board.firstPressTile()->warning(), QString());

        c.manager().setMakeApiRequest(false);
        QVERIFY(c.press('2'));
        QCOMPARE(board.laterList()->item(0)->text().section(QStringLiteral("   "), 1, 1),
                 QStringLiteral("Button 2"));
        QCOMPARE(board.laterList()->item(0)->text().section(QStringLiteral("   "), 3), QString());
        QVERIFY(!status->isVisible());
    }

    // The board's own state, large on the board: the box not connected, away, back; a prefix
    // that requests cannot be built on. Cleared when all is well again.
    void theBoardSaysWhatKeepsPressesFromTheGame() {
        auto device = std::make_unique<PtyDevice>();
        auto view = std::make_unique<ContentView>(optionsOnDevice(*device));
        view->resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        SerialPortManager& m = view->manager();
        m.setPlaySoundLocally(false);
        m.setMakeApiRequest(false);
        BoardStatus* status = view->board()->status();
        QVERIFY(status->isVisible());
        QCOMPARE(status->text(), QStringLiteral("Box not connected"));
        QVERIFY(status->isSevere());
        m.setSelectedPort(device->slavePath());
        m.connect();
        QVERIFY(m.isConnected());
        QVERIFY(!status->isVisible());

        device->unplug();
        QTRY_VERIFY(m.isReconnecting());
        QVERIFY(status->isVisible());
        QCOMPARE(status->text(), QStringLiteral("Box away: reconnecting"));
        QVERIFY(!status->isSevere());
        m.setMakeApiRequest(true);
        m.setUrlPrefix(QStringLiteral("localhost:8080"));
        QCOMPARE(status->text(), QStringLiteral("Box away: reconnecting · Presses not reported: "
                                                "the URL prefix cannot be used"));
        QVERIFY(status->isSevere());
        m.setMakeApiRequest(false);
        QCOMPARE(status->text(), QStringLiteral("Box away: reconnecting"));
        m.disconnect();
        QCOMPARE(status->text(), QStringLiteral("Box not connected"));
        // Large: above the window's own text, and red.
        QCOMPARE_GT(status->font().pointSizeF(), 1.1 * Appearance::bodyFont().pointSizeF());
        QCOMPARE(status->palette().color(QPalette::Window), Appearance::warningColor());
    }

    // The names on the board: the server's player when it named one, else the button's team
    // name as the host typed it, else "Button N"; and the counts by the same names. A name and
    // a colour set in the window are remembered.
    void namesAndTheirFallbacks() {
        QTemporaryDir config;
        {
            TapwardenApp app;
            ContentView* w = app.openWindow({config.path(), {}});
            QVERIFY(QTest::qWaitForWindowExposed(w));
            auto* name1 = w->findChild<QLineEdit*>("button1Name");
            auto* colour2 = w->findChild<QComboBox*>("button2Color");
            QVERIFY(name1 && colour2);
            QCOMPARE(name1->accessibleName(), QStringLiteral("Button 1 name"));
            QCOMPARE(w->findChild<QLineEdit*>("button2Name")->accessibleName(),
                     QStringLiteral("Button 2 name"));
            QCOMPARE(colour2->currentData().toString(), QStringLiteral("amber"));
            name1->setFocus();
            QTest::keyClicks(name1, QStringLiteral("Red Team"));
            colour2->setCurrentIndex(colour2->findData(QStringLiteral("blue")));
            emit colour2->activated(colour2->currentIndex());
            QCOMPARE(w->teams().name(u'1'), QStringLiteral("Red Team"));
            QCOMPARE(w->teams().colorWord(u'2'), QStringLiteral("blue"));
            QTRY_COMPARE(w->board()->countsLabel()->text(),
                         QStringLiteral("Red Team: 0 · Button 2: 0"));
            w->close();
        }
        TapwardenApp app;
        ContentView* w = app.openWindow({config.path(), {}});
        QCOMPARE(w->findChild<QLineEdit*>("button1Name")->text(), QStringLiteral("Red Team"));
        QCOMPARE(w->findChild<QComboBox*>("button2Color")->currentData().toString(),
                 QStringLiteral("blue"));
        Teams& teams = w->teams();
        QCOMPARE(teams.nameFor(u'1', QString()), QStringLiteral("Red Team"));
        QCOMPARE(teams.nameFor(u'1', QStringLiteral("Quizzers")), QStringLiteral("Quizzers"));
        QCOMPARE(teams.nameFor(u'2', QString()), QStringLiteral("Button 2"));
        // The tiles differ in lightness, whichever colours are chosen, the same one twice too.
        for (const Appearance::ButtonHue& hue : Appearance::buttonHues()) {
            teams.setColorWord(u'1', hue.word);
            teams.setColorWord(u'2', hue.word);
            QCOMPARE_GT(teams.tileColor(u'2').lightnessF() - teams.tileColor(u'1').lightnessF(),
                        0.25);
        }
    }

    // The board with the names, from a real press: the tile and the row by the team's name
    // until the server names a player.
    void theBoardUsesTheTeamsNames() {
        Console c;
        Teams& teams = c.view->teams();
        teams.setName(u'1', QStringLiteral("Red"));
        QVERIFY(c.press('2'));
        QVERIFY(c.press('1'));
        QCOMPARE(c.board().announcement(), QStringLiteral("Button 2 first"));
        QCOMPARE(c.board().firstPressTile()->name(), QStringLiteral("Button 2"));
        QCOMPARE(c.board().laterList()->item(0)->text().section(QStringLiteral("   "), 1, 1),
                 QStringLiteral("Red"));
        teams.setName(u'2', QStringLiteral("Blue\nTeam"));
        QCOMPARE(c.board().firstPressTile()->name(), QStringLiteral("Blue\\x0aTeam"));
        QCOMPARE(c.board().announcement(), QStringLiteral("Button 2 first, Blue\\x0aTeam"));
        QTRY_COMPARE(c.board().countsLabel()->text(), QStringLiteral("Red: 1 · Blue\\x0aTeam: 1"));
    }

    // A stuck button within one question: one team, its presses counted in its place; the other
    // team's press still gets its row, and the next question starts afresh.
    void aStuckButtonIsOneTeam() {
        Console c;
        const int presses = 300;
        QVERIFY(c.device.write(QByteArray(presses, '1')));
        QTRY_COMPARE(c.settled->count(), presses);
        QVERIFY(c.press('2'));
        const PressBoard& board = c.board();
        QCOMPARE(board.count(u'1'), presses);
        QCOMPARE(board.teams().size(), size_t(2));
        QCOMPARE(board.teams()[0].presses, presses);
        QListWidget* later = board.laterList();
        QCOMPARE(later->count(), 1);
        QVERIFY2(later->item(0)->text().startsWith(QStringLiteral("2   Button 2   +")),
                 qPrintable(later->item(0)->text()));
        QTRY_COMPARE(board.firstPressTile()->detail(), QStringLiteral("300 presses"));

        c.manager().nextQuestion();
        QVERIFY(c.press('2'));
        QVERIFY(c.press('2'));
        QCOMPARE(board.announcement(), QStringLiteral("Button 2 first"));
        QCOMPARE(later->count(), 0);
        QTRY_COMPARE(board.firstPressTile()->detail(), QStringLiteral("2 presses"));
    }

    // The counts follow every press, and are shown once a frame, not at every press: a burst
    // handled in one turn is one update of the label.
    void theCountsAreShownOnceAFrame() {
        Console c;
        PressBoard& board = c.board();
        const QString before = board.countsLabel()->text();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (quint64 i = 1; i <= 2000; ++i)
            emit c.manager().pressRead({i, QStringLiteral("1"), now, qint64(i), 1});
        QCOMPARE(board.count(u'1'), 2000);
        QCOMPARE(board.countsLabel()->text(), before);
        QTRY_COMPARE(board.countsLabel()->text(), QStringLiteral("Button 1: 2000 · Button 2: 0"));
        QCOMPARE(board.teams().size(), size_t(1));
        QCOMPARE(board.teams()[0].presses, 2000);
    }

    // Presses that end in runs (those beyond what may wait, one button's a run, the other's
    // between them) are counted once: as they were read, and those never announced (a flood's)
    // as their run ends.
    void pressesThatEndInRunsAreCountedOnce() {
        Console c;
        PressBoard& board = c.board();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString buttons = QStringLiteral("112211");
        for (quint64 i = 1; i <= 6; ++i)
            emit c.manager().pressRead(
                {i, QString(buttons[qsizetype(i - 1)]), now, qint64(i), c.manager().question()});
        QCOMPARE(board.count(u'1'), 4);
        QCOMPARE(board.count(u'2'), 2);
        const auto ended = [&](quint64 id, const char* button, quint64 presses, quint64 last) {
            NotificationOutcome outcome;
            outcome.press.id = id;
            outcome.press.character = QString::fromLatin1(button);
            outcome.press.question = c.manager().question();
            outcome.presses = presses;
            outcome.runLastId = last;
            emit c.manager().pressSettled(outcome);
        };
        ended(1, "1", 1, 0);
        ended(2, "1", 3, 6);  // 2, 5 and 6
        ended(3, "2", 2, 4);  // 3 and 4
        ended(7, "2", 10, 0); // a flood's, never announced
        QCOMPARE(board.count(u'1'), 4);
        QCOMPARE(board.count(u'2'), 12);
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
        QCOMPARE(board.teams().size(), size_t(0));
        QCOMPARE(board.firstPressTile()->button(), QChar());
        QCOMPARE(board.count(u'1'), 1); // counted all the same

        QVERIFY(c.press('2'));
        QCOMPARE(board.announcement(), QStringLiteral("Button 2 first, Blue"));
        // Back at its question, the board shows it.
        c.manager().previousQuestion();
        QCOMPARE(board.teams().size(), size_t(1));
        QCOMPARE(board.firstPressTile()->button(), QChar(u'1'));
        // Written on the record's own thread, soon after.
        QTRY_COMPARE(recordRows(records).size(), 3);
        const QList<QStringList> rows = recordRows(records);
        QCOMPARE(questionsOf(rows), (QStringList{"1", "2"}));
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
        QCOMPARE(c.board().teams().size(), size_t(2));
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
        QCOMPARE(c.manager().logEntries().back().message, QStringLiteral("Next question: 2"));
        QCOMPARE(c.manager().logEntries().back().type, LogEntryType::info);
        QCOMPARE(c.board().teams().size(), size_t(0));
        QCOMPARE(c.board().laterList()->count(), 0);
        QCOMPARE(c.board().firstPressTile()->button(), QChar());
        QCOMPARE(c.board().firstPressTile()->toolTip(), QString());
        QCOMPARE(c.board().questionLabel()->text(), QStringLiteral("Question 2"));
        QCOMPARE(c.board().count(u'1'), 1); // the counts run since the start

        QVERIFY(c.press('2'));
        QCOMPARE(c.board().announcement(), QStringLiteral("Button 2 first"));
        // The record's question column is the question of each press, written on the record's
        // own thread soon after.
        QTRY_COMPARE(recordRows(records).size(), 4);
        const QList<QStringList> rows = recordRows(records);
        QCOMPARE(questionsOf(rows), (QStringList{"1", "1", "2"}));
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
    // Space typed into a text field is a space, not the next question; Esc leaves the field,
    // and Space is the next question again.
    void spaceInATextFieldAndEscape_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::newRow("URL prefix") << QStringLiteral("urlField") << QStringLiteral("a b");
        QTest::newRow("a team's name") << QStringLiteral("button2Name") << QStringLiteral("a b");
        QTest::newRow("the port's path") << QStringLiteral("portPath") << QStringLiteral("a b");
        QTest::newRow("the question's number") << QStringLiteral("questionField") << QString();
    }
    void spaceInATextFieldAndEscape() {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        Console c;
        QVERIFY(QTest::qWaitForWindowActive(c.view.get()));
        auto* widget = c.view->findChild<QWidget*>(field);
        QVERIFY(widget);
        auto* spin = qobject_cast<QSpinBox*>(widget);
        QLineEdit* text = spin ? spin->findChild<QLineEdit*>() : qobject_cast<QLineEdit*>(widget);
        QVERIFY(text);
        widget->setFocus();
        QVERIFY(widget->hasFocus());
        text->clear();
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("a b"));
        if (!typed.isEmpty())
            QCOMPARE(text->text(), typed);
        QCOMPARE(c.manager().question(), quint64(1));

        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!widget->hasFocus());
        QVERIFY(c.view->isActiveWindow());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(c.manager().question(), quint64(2));
        if (!typed.isEmpty())
            QCOMPARE(text->text(), typed);
        QVERIFY(c.manager().isConnected());
        // Alt+N, the button's access key, does the same.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::AltModifier);
        QTRY_COMPARE(c.manager().question(), quint64(3)); // as a click that shows, a moment on
    }

    // The question in the host's hand: one back (the board shows that question as it was), set
    // by hand, a new quiz from question 1 (afresh); each said in the log.
    void theQuestionInTheHostsHand() {
        Console c;
        PressBoard& board = c.board();
        QVERIFY(!board.previousQuestionButton()->isEnabled());
        QVERIFY(c.press('2'));
        QVERIFY(c.press('1'));
        board.nextQuestionButton()->click();
        QCOMPARE(board.questionField()->value(), 2);
        QVERIFY(c.press('1'));
        QVERIFY(board.previousQuestionButton()->isEnabled());
        board.previousQuestionButton()->click();
        QCOMPARE(c.manager().question(), quint64(1));
        QCOMPARE(c.manager().logEntries().back().message, QStringLiteral("Back to question 1"));
        QCOMPARE(board.questionLabel()->text(), QStringLiteral("Question 1"));
        QCOMPARE(board.announcement(), QStringLiteral("Button 2 first"));
        QCOMPARE(board.laterList()->count(), 1);

        // Typed: taken on Enter, not at each digit.
        QSpinBox* number = board.questionField();
        number->setFocus();
        number->selectAll();
        QTest::keyClicks(number, QStringLiteral("12"));
        QCOMPARE(c.manager().question(), quint64(1));
        QTest::keyClick(number, Qt::Key_Return);
        QCOMPARE(c.manager().question(), quint64(12));
        QCOMPARE(c.manager().logEntries().back().message, QStringLiteral("Question set to 12"));
        QCOMPARE(board.questionLabel()->text(), QStringLiteral("Question 12"));
        QCOMPARE(board.teams().size(), size_t(0));
        c.manager().setQuestion(2); // as the command from outside does
        QCOMPARE(number->value(), 2);
        QCOMPARE(board.teams().size(), size_t(1));

        board.newQuizButton()->click();
        QCOMPARE(c.manager().question(), quint64(1));
        QCOMPARE(c.manager().logEntries().back().message, QStringLiteral("New quiz: question 1"));
        QCOMPARE(board.teams().size(), size_t(0)); // the old quiz's question 1 is gone
        QCOMPARE(board.firstPressTile()->button(), QChar());
        QCOMPARE(board.count(u'1'), 2); // the counts run since the start
    }

    // A restart the same day goes on at the question the quiz was at.
    void aRestartGoesOnAtItsQuestion() {
        QTemporaryDir config;
        {
            TapwardenApp app;
            ContentView* w = app.openWindow({config.path(), {}});
            QVERIFY(QTest::qWaitForWindowExposed(w));
            w->board()->nextQuestionButton()->click();
            w->board()->nextQuestionButton()->click();
            w->close();
        }
        TapwardenApp app;
        ContentView* w = app.openWindow({config.path(), {}});
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QCOMPARE(w->manager().question(), quint64(3));
        QCOMPARE(w->board()->questionLabel()->text(), QStringLiteral("Question 3"));
        QCOMPARE(w->board()->questionField()->value(), 3);
        QVERIFY(
            logMessages(w->manager())
                .contains(QStringLiteral("Continuing the quiz of earlier today at question 3")));
    }

    // The board uses the space it has: at the window's first size the first team's name is
    // large enough to read from the back of a room, and full screen at 1920 x 1080 each later
    // row is at least a third of the name's height.
    void theBoardUsesItsSpace() {
        Console c;
        QVERIFY(c.press('1'));
        QVERIFY(c.press('2'));
        const FirstPressTile* tile = c.board().firstPressTile();
        QTRY_VERIFY(tile->isVisible());
        QCOMPARE_GE(tile->layout().namePx, 24.0);
        QCOMPARE_GE(tile->layout().numberPx, tile->layout().namePx);
        // Also with the board's own state shown above it, and a row below it.
        c.device.unplug();
        QTRY_VERIFY(c.board().status()->isVisible());
        QTRY_COMPARE_GE(tile->layout().namePx, 24.0);
        QCOMPARE_GT(tile->layout().namePx, QFontInfo(c.board().laterList()->font()).pixelSize());

        PressBoard& board = c.board();
        board.setParent(nullptr);
        board.resize(1920, 1080);
        board.show();
        QTRY_COMPARE(board.size(), QSize(1920, 1080));
        const qreal name = tile->layout().namePx;
        const QFontInfo row(board.laterList()->font());
        const QFontInfo question(board.questionLabel()->font());
        qInfo("1920 x 1080: number %.0f px, name %.0f px, row %d px, question %d px",
              tile->layout().numberPx, name, row.pixelSize(), question.pixelSize());
        QCOMPARE_GE(name, 100.0);
        QCOMPARE_GE(row.pixelSize() * 3, name);
        QCOMPARE_GE(question.pixelSize(), 60);
        // The tile takes most of the height, and the row is all there.
        QCOMPARE_GE(tile->height(), 1080 / 2);
        QCOMPARE_GE(board.laterList()->visualItemRect(board.laterList()->item(0)).height(),
                    row.pixelSize());
        board.setParent(c.view.get());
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
        tile.showPress({u'1',
                        QStringLiteral("Team Red"),
                        {},
                        {},
                        QStringLiteral("9:30:01.123 PM"),
                        Qt::darkCyan,
                        Qt::white});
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

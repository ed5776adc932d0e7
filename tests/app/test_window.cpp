// The window: start-up, the controls and their bindings to the manager, the connect button's
// faces, the status line through a connection's life, the marks on settings that cannot work,
// keyboard and assistive-technology use, the application window and what it remembers, the port
// picker's names and the record folder's menu entry.
#include "app/Appearance.h"
#include "app/ContentView.h"
#include "app/StatusLine.h"
#include "app/TapwardenApp.h"
#include "app/log/LogView.h"
#include "support/FakeSerialTree.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/SettingsRig.h"
#include "support/StdoutCapture.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

// A shown window whose manager lists `ports` (changeable) and makes neither sound nor requests.
struct Window {
    explicit Window(QStringList initialPorts = {}) : ports(std::move(initialPorts)) {
        SerialPortManager::Options options;
        options.portSource = [this] { return ports; };
        view = std::make_unique<ContentView>(options);
        view->manager().setPlaySoundLocally(false);
        view->manager().setMakeApiRequest(false);
        view->resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight);
        view->show();
    }
    template <typename T = QWidget> T* get(const char* name) const {
        return view->findChild<T*>(QLatin1String(name));
    }
    SerialPortManager& manager() const { return view->manager(); }
    QComboBox* portPicker() const { return get<QComboBox>("portPicker"); }
    QComboBox* baudPicker() const { return get<QComboBox>("baudPicker"); }
    QPushButton* refreshButton() const { return get<QPushButton>("refreshButton"); }
    QPushButton* connectButton() const { return get<QPushButton>("connectButton"); }
    QLineEdit* urlField() const { return get<QLineEdit>("urlField"); }
    QString status() const { return get<QLabel>("statusText")->text(); }
    // What the connect button says, without its access key's "&".
    QString face() const { return connectButton()->text().remove(u'&'); }
    QColor dot() const { return get<StatusDot>("statusDot")->color(); }
    QStringList portItems() const {
        QStringList items;
        for (int i = 0; i < portPicker()->count(); ++i)
            items << portPicker()->itemText(i);
        return items;
    }

    QStringList ports;
    std::unique_ptr<ContentView> view;
};

// The name a screen reader announces for `widget`.
QString accessibleName(QWidget* widget) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
    if (!a)
        return {};
    // On Unix Qt gives a combo box its value as name; the reader takes the name from the label
    // that the box is labelled by.
    if (a->role() == QAccessible::ComboBox) {
        const auto labels = a->relations(QAccessible::Label);
        return labels.isEmpty() ? QString() : labels.first().first->text(QAccessible::Name);
    }
    return a->text(QAccessible::Name);
}

enum class Edit { setText, insertText, replaceText, deleteText };

// What a key of the window should do.
enum class Effect {
    focusPortPicker,
    focusBaudPicker,
    focusUrlField,
    connect,
    disconnect,
    refresh,
    clear,
    toggleSound,
    toggleApiRequest,
    closeWindow
};

} // namespace

Q_DECLARE_METATYPE(Edit)
Q_DECLARE_METATYPE(Effect)

class WindowTest : public QObject {
    Q_OBJECT
public:
    // No audio output: this is a machine where presses play nothing, whatever the desktop has.
    static void initMain() { qputenv("PULSE_SERVER", "unix:/nonexistent/tapwarden-test"); }

private slots:
    void startsIdleAndGreetsOnce() {
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        QCOMPARE(w.dot(), Appearance::red());
        QCOMPARE(w.status(), QStringLiteral("Not connected"));
        const LogEntries& log = w.manager().logEntries();
        QCOMPARE(log.size(), size_t(1));
        QCOMPARE(log.front().message,
                 QStringLiteral("USB Serial Monitor ready. Select a port and click Connect."));
        QCOMPARE(log.front().type, LogEntryType::info);

        QStringList rates;
        for (int i = 0; i < w.baudPicker()->count(); ++i)
            rates << w.baudPicker()->itemText(i);
        QCOMPARE(rates, (QStringList{"300", "1200", "2400", "4800", "9600", "19200", "38400",
                                     "57600", "115200"}));
        QCOMPARE(w.baudPicker()->currentText(), QStringLiteral("115200"));
        QCOMPARE(w.urlField()->text(), SerialPortManager::defaultUrlPrefix);
        QVERIFY(!w.get<QLabel>("urlProblem")->isVisible()); // the default works
        // An empty field is no prefix: its placeholder must not look like the default in use.
        QVERIFY(!w.urlField()->placeholderText().contains(SerialPortManager::defaultUrlPrefix));
        QVERIFY(w.get<QCheckBox>("playSoundBox")->isChecked() == w.manager().playSoundLocally());

        // Shown again (after being hidden or minimised): no second greeting.
        w.view->hide();
        w.view->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        QCOMPARE(w.manager().logEntries().size(), size_t(1));
    }

    void layout() {
        Window w({QStringLiteral("/dev/ttyUSB0")});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        QVERIFY(w.portPicker()->width() >= 200);
        QCOMPARE(w.baudPicker()->width(), 180);
        const auto top = [&](const char* name) { return w.get(name)->geometry().top(); };
        const auto bottom = [&](const char* name) { return w.get(name)->geometry().bottom(); };
        // Three groups, as before the teams had one: the prefix shares the options' row.
        QCOMPARE(top("optionsGroup") - bottom("connectionGroup") - 1, 12);
        QCOMPARE(top("teamsGroup") - bottom("optionsGroup") - 1, 12);
        // The board and the log share the rest of the height, the board above; the window may
        // grow and shrink.
        auto* log = w.get<QListView>("logList");
        auto* board = w.get("pressBoard");
        QCOMPARE_LT(board->mapTo(w.view.get(), QPoint(0, board->height())).y(),
                    log->mapTo(w.view.get(), QPoint(0, 0)).y());
        const int logBefore = log->height();
        const int boardBefore = board->height();
        w.view->resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight + 100);
        QTRY_COMPARE(log->height() + board->height(), logBefore + boardBefore + 100);
        QCOMPARE_GT(log->height(), logBefore);
        QCOMPARE_GT(board->height(), boardBefore);
        QVERIFY(w.view->minimumSizeHint().height() < TapwardenApp::defaultHeight);
    }

    void portList_data() {
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("canConnect");
        QTest::newRow("no device")
            << QStringList{} << QStringList{"No ports found"} << "No ports found" << false;
        QTest::newRow("devices") << QStringList{"/dev/ttyACM0", "/dev/ttyUSB0"}
                                 << QStringList{"/dev/ttyACM0", "/dev/ttyUSB0"} << "/dev/ttyACM0"
                                 << true;
        QTest::newRow("path verbatim, never translated")
            << QStringList{"/dev/No ports found"} << QStringList{"/dev/No ports found"}
            << "/dev/No ports found" << true;
    }

    void portList() {
        QFETCH(QStringList, devices);
        QFETCH(QStringList, items);
        QFETCH(QString, chosen);
        QFETCH(bool, canConnect);
        Window w(devices);
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        QCOMPARE(w.portItems(), items);
        QCOMPARE(w.portPicker()->currentText(), chosen);
        QCOMPARE(w.face(), QStringLiteral("Connect"));
        QCOMPARE(w.connectButton()->isEnabled(), canConnect);
        QVERIFY(w.refreshButton()->isEnabled());
    }

    void refreshFollowsTheDevices() {
        Window w({"/dev/ttyACM0", "/dev/ttyUSB0"});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        QTest::keyClick(w.portPicker(), Qt::Key_Down); // the user picks the second
        QCOMPARE(w.manager().selectedPort(), QStringLiteral("/dev/ttyUSB0"));

        w.ports = {"/dev/ttyACM0"};
        w.refreshButton()->click();
        QCOMPARE(w.portItems(), QStringList{"/dev/ttyACM0"});
        QCOMPARE(w.portPicker()->currentText(), QStringLiteral("/dev/ttyACM0"));

        w.ports = {};
        w.refreshButton()->click();
        QCOMPARE(w.portItems(), QStringList{"No ports found"});
        QCOMPARE(w.portPicker()->currentIndex(), 0);
        QVERIFY(!w.connectButton()->isEnabled());

        w.ports = {"/dev/ttyS4"};
        w.refreshButton()->click();
        QCOMPARE(w.portItems(), QStringList{"/dev/ttyS4"});
        QVERIFY(w.connectButton()->isEnabled());
        QCOMPARE(w.manager().logEntries().size(), size_t(1)); // refreshing logs nothing
    }

    void controlsAndManagerStayInStep() {
        Window w({"/dev/ttyACM0", "/dev/ttyUSB0"});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        SerialPortManager& m = w.manager();
        QSignalSpy rateChanges(&m, &SerialPortManager::selectedBaudRateChanged);
        QSignalSpy urlChanges(&m, &SerialPortManager::urlPrefixChanged);

        // From the controls to the manager, once per action.
        QTest::keyClick(w.baudPicker(), Qt::Key_Up);
        QCOMPARE(m.selectedBaudRate(), 57600);
        QCOMPARE(rateChanges.count(), 1);
        w.urlField()->selectAll();
        QTest::keyClicks(w.urlField(), QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(m.urlPrefix(), QStringLiteral("http://127.0.0.1:8080"));
        QTest::keyClick(w.urlField(), Qt::Key_Left);
        QTest::keyClick(w.urlField(), Qt::Key_Backspace); // an edit in the middle
        QCOMPARE(m.urlPrefix(), QStringLiteral("http://127.0.0.1:800"));
        QCOMPARE(w.urlField()->cursorPosition(), 19);
        w.get<QCheckBox>("playSoundBox")->click();
        w.get<QCheckBox>("apiRequestBox")->click();
        QVERIFY(m.playSoundLocally());
        QVERIFY(m.makeApiRequest());

        // From the manager to the controls.
        m.setSelectedPort(QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(w.portPicker()->currentText(), QStringLiteral("/dev/ttyUSB0"));
        m.setSelectedPort(QStringLiteral("/dev/gone"));
        QCOMPARE(w.portPicker()->currentIndex(), -1); // nothing marked
        QCOMPARE(m.selectedPort(), QStringLiteral("/dev/gone"));
        m.setSelectedBaudRate(300);
        QCOMPARE(w.baudPicker()->currentText(), QStringLiteral("300"));
        m.setUrlPrefix(QString());
        QCOMPARE(w.urlField()->text(), QString());
        m.setPlaySoundLocally(false);
        QVERIFY(!w.get<QCheckBox>("playSoundBox")->isChecked());
        QCOMPARE(rateChanges.count(), 2);
        QCOMPARE(urlChanges.count(), int(QStringLiteral("http://127.0.0.1:8080").size()) + 2);
    }

    void connectionLifecycle() {
        PtyDevice device;
        QVERIFY(device.isValid());
        const QString path = device.slavePath();
        const QString other = QStringLiteral("/dev/zz-not-a-device");
        Window w({path, other});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));

        w.connectButton()->click();
        QVERIFY(w.manager().isConnected());
        QCOMPARE(w.dot(), Appearance::green());
        const QString open = "Connected to " + path + " at 115200 baud";
        QCOMPARE(w.status(), open);
        QVERIFY(!w.refreshButton()->isEnabled());
        QCOMPARE(w.face(), QStringLiteral("Disconnect"));
        QVERIFY(w.connectButton()->isEnabled());
        for (const char* name : {"portPicker", "baudPicker", "urlField", "playSoundBox",
                                 "apiRequestBox", "clearButton"})
            QVERIFY2(w.get(name)->isEnabled(), name);

        // Another rate or port while connected changes the pickers, not the open line, and the
        // sentence keeps naming the line that is open.
        QTest::keyClick(w.baudPicker(), Qt::Key_Up);
        QTest::keyClick(w.portPicker(), Qt::Key_Down);
        QCOMPARE(w.manager().selectedBaudRate(), 57600);
        QCOMPARE(w.manager().selectedPort(), other);
        QCOMPARE(w.status(), open);
        QVERIFY(w.manager().isConnected());

        w.connectButton()->click();
        QVERIFY(!w.manager().isConnected());
        QCOMPARE(w.dot(), Appearance::red());
        QCOMPARE(w.status(), QStringLiteral("Not connected"));
        QCOMPARE(w.face(), QStringLiteral("Connect"));
        QVERIFY(w.refreshButton()->isEnabled());

        // Connected again at the chosen rate: the sentence follows the new line.
        QTest::keyClick(w.portPicker(), Qt::Key_Up);
        w.connectButton()->click();
        QVERIFY(w.manager().isConnected());
        QCOMPARE(w.status(), "Connected to " + path + " at 57600 baud");

        // Unplugged while connected: orange, the remembered path, and the button ends the wait.
        device.unplug();
        QTRY_VERIFY(w.manager().isReconnecting());
        QCOMPARE(w.dot(), Appearance::orange());
        QCOMPARE(w.status(), "Reconnecting to " + path + "...");
        QCOMPARE(w.face(), QStringLiteral("Disconnect"));
        QVERIFY(w.connectButton()->isEnabled());
        QVERIFY(w.refreshButton()->isEnabled());
        w.connectButton()->click();
        QVERIFY(!w.manager().isReconnecting());
        QCOMPARE(w.manager().logEntries().back().message, QStringLiteral("Disconnected by user"));
        QCOMPARE(w.dot(), Appearance::red());
        QCOMPARE(w.status(), QStringLiteral("Not connected"));
        QCOMPARE(w.face(), QStringLiteral("Connect"));
    }

    void urlFieldFollowsAssistiveTechnology_data() {
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("expected");
        QTest::newRow("set text") << Edit::setText << "http://127.0.0.1:9000";
        QTest::newRow("insert text") << Edit::insertText << "http://127.0.0.1:8080/quiz";
        QTest::newRow("replace text") << Edit::replaceText << "http://127.0.0.1:9090";
        QTest::newRow("delete text") << Edit::deleteText << "http://127.0.0.1";
    }
    // A screen reader or voice control writes the field through its accessibility interface; the
    // program must use what the field then shows.
    void urlFieldFollowsAssistiveTechnology() {
        QFETCH(Edit, edit);
        QFETCH(QString, expected);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        w.manager().setUrlPrefix(QStringLiteral("http://127.0.0.1:8080"));
        QAccessibleInterface* field = QAccessible::queryAccessibleInterface(w.urlField());
        QVERIFY(field && field->editableTextInterface());
        QAccessibleEditableTextInterface* text = field->editableTextInterface();
        const int end = int(QStringLiteral("http://127.0.0.1:8080").size());
        switch (edit) {
        case Edit::setText:
            field->setText(QAccessible::Value, expected);
            break;
        case Edit::insertText:
            text->insertText(end, QStringLiteral("/quiz"));
            break;
        case Edit::replaceText:
            text->replaceText(end - 4, end, QStringLiteral("9090"));
            break;
        case Edit::deleteText:
            text->deleteText(end - 5, end);
            break;
        }
        QCOMPARE(w.urlField()->text(), expected);
        QCOMPARE(w.manager().urlPrefix(), expected);
    }

    void urlFieldMarksAPrefixThatCannotWork_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("reason"); // empty: no mark
        QTest::newRow("no scheme") << "localhost:3000"
                                   << "starts with http:// or https://";
        QTest::newRow("empty") << ""
                               << "starts with http:// or https://";
        QTest::newRow("query") << "http://127.0.0.1:3000?room=1"
                               << "has no query (\u201c?\u2026\u201d)";
        QTest::newRow("spaces and a slash around") << " http://127.0.0.1:3000/ "
                                                   << "";
    }
    // The field says before any press that requests cannot be built on what it holds, and why;
    // the mark goes once the prefix is fixed.
    void urlFieldMarksAPrefixThatCannotWork() {
        QFETCH(QString, typed);
        QFETCH(QString, reason);
        Window w;
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        auto* problem = w.get<QLabel>("urlProblem");
        auto* mark = w.urlField()->findChild<QAction*>(QStringLiteral("urlMark"));
        QVERIFY(mark);
        w.urlField()->selectAll();
        QTest::keyClick(w.urlField(), Qt::Key_Delete);
        QTest::keyClicks(w.urlField(), typed);
        QCOMPARE(w.manager().urlPrefix(), typed); // the field's text, as typed

        const QString sentence =
            reason.isEmpty() ? QString() : "Requests need a prefix that " + reason;
        QCOMPARE(problem->isVisible(), !reason.isEmpty());
        QCOMPARE(mark->isVisible(), !reason.isEmpty());
        QCOMPARE(problem->text(), sentence);
        const QString description =
            QAccessible::queryAccessibleInterface(w.urlField())->text(QAccessible::Description);
        if (reason.isEmpty())
            QVERIFY2(!description.contains(QStringLiteral("Requests need")),
                     qPrintable(description));
        else
            QCOMPARE(description, sentence);

        w.manager().setUrlPrefix(QStringLiteral("https://127.0.0.1"));
        QVERIFY(!problem->isVisible());
        QVERIFY(!mark->isVisible());
    }

    // No audio output here (see initMain): the window says so at the sound option, on the main
    // thread, without waiting for a press.
    void soundProblemShownAtTheSoundOption() {
        SerialPortManager::Options options = optionsOnPorts({});
        SerialPortManager* manager = nullptr;
        bool offMainThread = false;
        auto view = std::make_unique<ContentView>(options);
        manager = &view->manager();
        QObject::connect(
            manager, &SerialPortManager::soundProblemChanged, manager,
            [&] { offMainThread |= QThread::currentThread() != qApp->thread(); },
            Qt::DirectConnection);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        auto* label = view->findChild<QLabel*>(QStringLiteral("soundProblem"));
        auto* box = view->findChild<QCheckBox*>(QStringLiteral("playSoundBox"));
        QTRY_COMPARE(manager->soundProblem(), QStringLiteral("no audio output could be opened"));
        QVERIFY(!offMainThread);
        QVERIFY(label->isVisible());
        QCOMPARE(label->text(), QStringLiteral("No sound: no audio output could be opened"));
        QCOMPARE(QAccessible::queryAccessibleInterface(box)->text(QAccessible::Description),
                 label->text());
        // Beside its check box, which stays usable.
        QVERIFY(box->isEnabled());
        QCOMPARE(label->parentWidget(), box->parentWidget());
        QVERIFY(std::abs(label->geometry().left() - box->geometry().right()) < 40);
        QVERIFY(manager->logEntries().size() == 1); // the log keeps only its greeting
    }

    // A box the discovery does not list (a link to a pseudo-terminal, as socat makes), typed
    // into the Port box: shown while connected, still chosen after the unplug (not the built-in
    // port the list offers), reopened by its path once it is back, and Disconnect then Connect
    // stays on it.
    void anUnlistedPortTypedIn() {
        FakeSerialTree tree;
        QVERIFY(tree.isValid());
        QVERIFY(tree.plugBuiltIn(QStringLiteral("ttyS0")));
        const QString builtIn = tree.node(QStringLiteral("ttyS0"));
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString box = dir.filePath(QStringLiteral("ttyV0"));
        auto device = std::make_unique<PtyDevice>();
        QVERIFY(QFile::link(device->slavePath(), box));

        ContentView view(optionsOnTree(tree));
        SerialPortManager& m = view.manager();
        m.setPlaySoundLocally(false);
        m.setMakeApiRequest(false);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* picker = view.findChild<QComboBox*>(QStringLiteral("portPicker"));
        auto* connect = view.findChild<QPushButton*>(QStringLiteral("connectButton"));
        QCOMPARE(m.selectedPort(), builtIn);

        QLineEdit* path = picker->lineEdit();
        QVERIFY(path);
        path->selectAll();
        QTest::keyClicks(path, box);
        QTest::keyClick(path, Qt::Key_Return);
        QCOMPARE(m.selectedPort(), box);
        QCOMPARE(picker->count(), 1); // typed, not added to the list
        connect->click();
        QVERIFY(m.isConnected());
        QCOMPARE(picker->currentText(), box);

        device->unplug();
        QVERIFY(QFile::remove(box));
        QTRY_VERIFY(m.isReconnecting());
        // Attempts that find nothing leave the choice alone.
        QTest::qWait(1200);
        QCOMPARE(m.selectedPort(), box);
        QCOMPARE(picker->currentText(), box);

        device = std::make_unique<PtyDevice>();
        QVERIFY(QFile::link(device->slavePath(), box));
        QTRY_VERIFY_WITH_TIMEOUT(m.isConnected(), 10000);
        QCOMPARE(m.logEntries().back().message, QStringLiteral("Reconnected to ") + box);
        QCOMPARE(picker->currentText(), box);

        connect->click(); // Disconnect
        QVERIFY(!m.isConnected());
        view.findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
        QCOMPARE(m.selectedPort(), box);
        connect->click();
        QVERIFY(m.isConnected());
        QCOMPARE(m.lastConnectedPort(), box);
        QVERIFY(device->write("A"));
        QTRY_COMPARE(m.logEntries().back().message, QStringLiteral("Received: 'A' (0x41)"));
        m.disconnect();
    }

    // A path half typed into the Port box stays when the list changes under it.
    void typingSurvivesAChangingList() {
        Window w({QStringLiteral("/dev/ttyUSB0")});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        QLineEdit* path = w.portPicker()->lineEdit();
        path->setFocus();
        path->selectAll();
        QTest::keyClicks(path, QStringLiteral("/tmp/tty"));
        w.ports << QStringLiteral("/dev/ttyACM0");
        w.manager().refreshPorts();
        QCOMPARE(w.portItems().size(), 2);
        QCOMPARE(path->text(), QStringLiteral("/tmp/tty"));
        QTest::keyClicks(path, QStringLiteral("V0"));
        QTest::keyClick(path, Qt::Key_Return);
        QCOMPARE(w.manager().selectedPort(), QStringLiteral("/tmp/ttyV0"));
    }

    void statusShowsPathsAsText() {
        // A real device reached through a path that looks like markup.
        PtyDevice device;
        QTemporaryDir dir;
        QVERIFY(dir.isValid() && QDir(dir.path()).mkdir(QStringLiteral("<b>x<")));
        const QString path = dir.path() + QStringLiteral("/<b>x</b>");
        QVERIFY(QFile::link(device.slavePath(), path));
        Window w({path});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        w.connectButton()->click();
        QVERIFY(w.manager().isConnected());

        auto* label = w.get<QLabel>("statusText");
        const QString sentence = "Connected to " + path + " at 115200 baud";
        QCOMPARE(label->text(), sentence);
        // Drawn as markup, the tags would vanish and the text would be narrower.
        QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(sentence));
        QCOMPARE(w.portPicker()->currentText(), path);
    }

    void keyboardAlone() {
        PtyDevice device;
        Window w({device.slavePath()});
        QVERIFY(QTest::qWaitForWindowActive(w.view.get()));
        w.portPicker()->setFocus();

        QStringList order;
        const QStringList expected{"Port", "Baud Rate", "Refresh", "Connect", "URL Prefix",
                                   "Play sound locally", "Make API request", "Button 1",
                                   "Button 1 name", "Button 2", "Button 2 name",
                                   // "Previous question" is off at question 1.
                                   "Question number", "New Quiz", "Full Screen", "Next question",
                                   "Show milliseconds", "Clear", "Log", "Port"};
        for (qsizetype i = 0; i < expected.size(); ++i) {
            order << accessibleName(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(order, expected);

        // Space on a focused button is the next question's key, not a click: a host who
        // clicked Connect and then presses Space between questions must not disconnect.
        w.connectButton()->setFocus();
        QTest::keyClick(w.connectButton(), Qt::Key_Space);
        QVERIFY(!w.manager().isConnected());
        QCOMPARE(w.manager().question(), quint64(2));
        // The access keys still press the buttons and switch the options.
        auto* apiBox = w.get<QCheckBox>("apiRequestBox");
        apiBox->setFocus();
        QTest::keyClick(apiBox, Qt::Key_A, Qt::AltModifier);
        QVERIFY(!w.manager().makeApiRequest());
        QTest::keyClick(apiBox, Qt::Key_L, Qt::ControlModifier);
        QVERIFY(w.manager().logEntries().empty());
    }

    void accessKeysAndShortcuts_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("connected"); // before the key
        QTest::addColumn<Effect>("effect");
        const int alt = Qt::AltModifier, ctrl = Qt::ControlModifier, none = Qt::NoModifier;
        QTest::newRow("Alt+P") << int(Qt::Key_P) << alt << false << Effect::focusPortPicker;
        QTest::newRow("Alt+B") << int(Qt::Key_B) << alt << false << Effect::focusBaudPicker;
        QTest::newRow("Alt+U") << int(Qt::Key_U) << alt << false << Effect::focusUrlField;
        QTest::newRow("Alt+C") << int(Qt::Key_C) << alt << false << Effect::connect;
        QTest::newRow("Alt+D") << int(Qt::Key_D) << alt << true << Effect::disconnect;
        QTest::newRow("Alt+R") << int(Qt::Key_R) << alt << false << Effect::refresh;
        QTest::newRow("F5") << int(Qt::Key_F5) << none << false << Effect::refresh;
        QTest::newRow("Alt+L") << int(Qt::Key_L) << alt << false << Effect::clear;
        QTest::newRow("Ctrl+L") << int(Qt::Key_L) << ctrl << true << Effect::clear;
        QTest::newRow("Alt+S") << int(Qt::Key_S) << alt << false << Effect::toggleSound;
        QTest::newRow("Alt+A") << int(Qt::Key_A) << alt << false << Effect::toggleApiRequest;
        QTest::newRow("Ctrl+Q") << int(Qt::Key_Q) << ctrl << true << Effect::closeWindow;
    }
    // Every control has its key, pressed wherever the focus is (here in the log).
    void accessKeysAndShortcuts() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, connected);
        QFETCH(Effect, effect);
        PtyDevice device;
        Window w({device.slavePath()});
        QPointer<ContentView> view = w.view.get();
        w.view->setAttribute(Qt::WA_DeleteOnClose);
        // Closing deletes the window itself.
        const auto forgetClosed = qScopeGuard([&] {
            if (!view)
                (void)w.view.release();
        });
        QVERIFY(QTest::qWaitForWindowActive(view));
        if (connected) {
            w.connectButton()->click();
            QVERIFY(w.manager().isConnected());
        }
        SerialPortManager& m = w.manager();
        const bool sound = m.playSoundLocally(), api = m.makeApiRequest();
        w.ports = {device.slavePath(), QStringLiteral("/dev/ttyUSB7")};
        auto* log = w.get<QListView>("logList");
        log->setFocus();
        QVERIFY(log->hasFocus());

        QTest::keyClick(log, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        switch (effect) {
        case Effect::focusPortPicker:
            QCOMPARE(QApplication::focusWidget(), w.portPicker());
            break;
        case Effect::focusBaudPicker:
            QCOMPARE(QApplication::focusWidget(), w.baudPicker());
            break;
        case Effect::focusUrlField:
            QCOMPARE(QApplication::focusWidget(), w.urlField());
            break;
        // An access key clicks its button a moment later, as a mouse click shows.
        case Effect::connect:
            QTRY_VERIFY(m.isConnected());
            break;
        case Effect::disconnect:
            QTRY_VERIFY(!m.isConnected());
            QCOMPARE(m.logEntries().back().message, QStringLiteral("Disconnected by user"));
            break;
        case Effect::refresh:
            QTRY_COMPARE(m.availablePorts().size(), 2);
            break;
        case Effect::clear:
            QTRY_VERIFY(m.logEntries().empty());
            break;
        case Effect::toggleSound:
            QTRY_COMPARE(m.playSoundLocally(), !sound);
            break;
        case Effect::toggleApiRequest:
            QTRY_COMPARE(m.makeApiRequest(), !api);
            break;
        case Effect::closeWindow:
            QTRY_VERIFY(view.isNull()); // closed, and with it its manager and the connection
            QTRY_VERIFY(!device.slaveHeldOpen());
            break;
        }
    }

    void focusIsVisibleOnEveryControl_data() {
        QTest::addColumn<QString>("control");
        for (const char* name : {"portPicker", "baudPicker", "refreshButton", "connectButton",
                                 "urlField", "playSoundBox", "apiRequestBox", "clearButton"})
            QTest::newRow(name) << QString::fromLatin1(name);
        QTest::newRow("logList") << QStringLiteral("logList");
    }
    // A keyboard user sees where the focus is: each control looks different with it.
    void focusIsVisibleOnEveryControl() {
        QFETCH(QString, control);
        Window w({QStringLiteral("/dev/ttyUSB0")});
        QVERIFY(QTest::qWaitForWindowActive(w.view.get()));
        QWidget* widget = w.view->findChild<QWidget*>(control);
        QVERIFY(widget);
        // The log's list shows its focus on the panel around it.
        QWidget* shown = control == QStringLiteral("logList") ? widget->parentWidget() : widget;

        // Reached with Tab, as a keyboard user does: styles draw the focus frame only then.
        w.get("logList")->setFocus();
        for (int i = 0; i < 24 && (i == 0 || !widget->hasFocus()); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QVERIFY(widget->hasFocus());
        const QImage focused = shown->grab().toImage();
        QTest::keyClick(widget, Qt::Key_Tab);
        QVERIFY(!widget->hasFocus());
        const QImage unfocused = shown->grab().toImage();
        QVERIFY2(focused != unfocused, "looks the same with and without focus");
    }

    void applicationWindow() {
        TapwardenApp app;
        QPointer<ContentView> window = app.openWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->size(), QSize(700, 500));
        QCOMPARE(window->windowTitle(), QStringLiteral("Tapwarden"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Tapwarden"));
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Tapwarden"));
        QCOMPARE(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        QVERIFY(!window->windowIcon().isNull());
        QCOMPARE(window->manager().logEntries().size(), size_t(1));
        // Closing it releases the window and its manager.
        QPointer<SerialPortManager> manager = &window->manager();
        window->close();
        QTRY_VERIFY(window.isNull());
        QVERIFY(manager.isNull());
    }

    void pickerNamesTheDevices() {
        FakeSerialTree tree;
        QVERIFY(tree.plugBuiltIn("ttyS0"));
        SerialPortManager::Options options = optionsOnTree(tree);
        // With this slow a pace only a hot-plug event brings the box in time.
        options.reconnectInterval = std::chrono::hours(1);
        ContentView view(options);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* picker = view.findChild<QComboBox*>(QStringLiteral("portPicker"));
        QVERIFY(tree.plugUsb("ttyUSB0"));
        QTRY_COMPARE(picker->count(), 2);
        QCOMPARE(picker->itemText(0), tree.node("ttyS0"));
        QCOMPARE(picker->itemText(1),
                 tree.node("ttyUSB0") + QStringLiteral(" \u2014 Buzzer Box (FTDI, BZ000001)"));
        QCOMPARE(picker->itemData(1).toString(), tree.node("ttyUSB0"));
        QCOMPARE(picker->currentIndex(), 1);
        QCOMPARE(view.manager().selectedPort(), tree.node("ttyUSB0"));
        // The closed list cuts the name short at the window's first size; its tooltip and the
        // open list show it whole.
        QCOMPARE(picker->toolTip(), picker->itemText(1));
        QVERIFY(picker->view()->minimumWidth() >=
                picker->view()->fontMetrics().horizontalAdvance(picker->itemText(1)));
    }

    void windowIsRestored() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QSize size(760, 540);
        {
            TapwardenApp app;
            ContentView* window = app.openWindow({dir.path(), {}});
            QVERIFY(QTest::qWaitForWindowExposed(window));
            QCOMPARE(window->size(),
                     QSize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight));
            window->manager().setSelectedBaudRate(57600);
            window->manager().setUrlPrefix(QStringLiteral("http://127.0.0.1:9/quiz"));
            window->resize(size);
            QTRY_COMPARE(window->size(), size);
            window->close();
        }
        TapwardenApp app;
        ContentView* window = app.openWindow({dir.path(), {}});
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->size(), size);
        // The controls show the remembered choices, not the defaults they were made with.
        QCOMPARE(window->findChild<QLineEdit*>(QStringLiteral("urlField"))->text(),
                 QStringLiteral("http://127.0.0.1:9/quiz"));
        QCOMPARE(window->findChild<QComboBox*>(QStringLiteral("baudPicker"))->currentText(),
                 QStringLiteral("57600"));
        QCOMPARE(logMessages(window->manager()), QStringList{ContentView::readyMessage});
    }

    // The log's context menu opens the record's folder, made if it is not there yet; a window
    // whose presses are not recorded has no such entry.
    void theWindowOpensTheFolder() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = dir.filePath(QStringLiteral("not/yet"));
        SerialPortManager::Options options = optionsOnPorts({});
        options.pressRecordDirectory = folder;
        ContentView window(options);
        auto* log = window.findChild<LogView*>();
        QVERIFY(log);
        QStringList opened;
        bool opens = true;
        log->setFolderOpener([&](const QString& path) {
            opened << path;
            return opens;
        });
        QAction* open = log->openRecordAction();
        QVERIFY(open);
        QVERIFY(log->contextMenu()->actions().contains(open));
        QCOMPARE(open->text(), QStringLiteral("Open &Press Record Folder"));
        open->trigger();
        QCOMPARE(opened, QStringList{folder});
        QVERIFY(QDir(folder).exists());
        // The window says where the folder is, and when nothing could open it, says so.
        const LogEntry& shown = window.manager().logEntries().back();
        QCOMPARE(shown.message, QStringLiteral("Press record folder: ") + folder);
        QCOMPARE(shown.type, LogEntryType::info);
        opens = false;
        open->trigger();
        const LogEntry& failed = window.manager().logEntries().back();
        QCOMPARE(failed.message, QStringLiteral("Nothing could open the press record folder ") +
                                     folder + QStringLiteral(": open it with a file manager"));
        QCOMPARE(failed.type, LogEntryType::error);

        ContentView unrecorded(optionsOnPorts({}));
        QVERIFY(!unrecorded.findChild<LogView*>()->openRecordAction());
    }

    // The window shows, near its controls, that its choices are not being kept, until a save
    // works again.
    void windowMarksAFailedSave() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString folder = QFileInfo(Settings::filePathIn(dir.path())).path();
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        TapwardenApp app;
        ContentView* window = app.openWindow({dir.path(), {}});
        QVERIFY(QTest::qWaitForWindowExposed(window));
        auto* mark = window->findChild<QLabel*>(QStringLiteral("settingsProblem"));
        QVERIFY(mark);
        QVERIFY(!mark->isVisible());

        window->manager().setSelectedBaudRate(9600);
        QTRY_VERIFY(mark->isVisible());
        QCOMPARE(mark->text(), QStringLiteral("Settings not saved"));
        QVERIFY2(mark->toolTip().contains(folder + QStringLiteral(" is not a folder")),
                 qPrintable(mark->toolTip()));

        QVERIFY(QFile::remove(folder));
        window->manager().setSelectedBaudRate(19200);
        QTRY_VERIFY(!mark->isVisible());
        QVERIFY(fileText(dir.path()).contains("baudRate=19200"));
    }

    // A change whose save first fails as the window closes, within the save's delay: the save
    // is made as the settings go, after the manager and the window's controls, and what it has
    // to say still reaches standard error, and nothing already taken down.
    void aSaveThatFailsAsTheWindowClosesIsTold() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile blocker(QFileInfo(Settings::filePathIn(dir.path())).path());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        StdoutCapture standardError(STDERR_FILENO);
        {
            TapwardenApp app;
            ContentView* window = app.openWindow({dir.path(), {}});
            QVERIFY(QTest::qWaitForWindowExposed(window));
            window->manager().setSelectedBaudRate(9600);
        }
        const QByteArray said = standardError.finish();
        QVERIFY2(said.contains("tapwarden: Cannot save the settings to "), said.constData());
    }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"

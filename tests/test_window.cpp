// The window: start-up, the controls and their bindings to the manager, the connect button's
// faces, the status line through a connection's life, keyboard use, and the application window.
#include "app/Appearance.h"
#include "app/ContentView.h"
#include "app/StatusLine.h"
#include "app/TapwardenApp.h"
#include "support/PtyDevice.h"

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
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// A shown window whose manager lists `ports` (changeable) and makes neither sound nor requests.
struct Window {
    // The manager gets its port list from `ports` in this object through the captured `this`, so a
    // Window has to stay where it was built; moving it would leave the callback pointing at the
    // old place.
    explicit Window(QStringList initialPorts = {}) : ports(std::move(initialPorts)) {
        SerialPortManager::Options options;
        // Runs each time the manager asks for ports, so a test changes `ports` and clicks Refresh
        // to imitate devices coming and going.
        options.portSource = [this] { return ports; };
        view = std::make_unique<ContentView>(options);
        // Both switches go off before the window is shown. Tests that click the two boxes rely on
        // this: one click must turn each option on.
        view->manager().setPlaySoundLocally(false);
        view->manager().setMakeApiRequest(false);
        view->resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight);
        view->show();
    }
    // Finds a descendant by object name and type. A name or type that doesn't match gives null,
    // and the getters below use the result unchecked, so these strings must agree with the object
    // names set by the view.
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
    QColor dot() const { return get<StatusDot>("statusDot")->color(); }
    QStringList portItems() const {
        QStringList items;
        for (int i = 0; i < portPicker()->count(); ++i)
            items << portPicker()->itemText(i);
        return items;
    }

    // Declared before `view` on purpose: it is ready before the view's manager can ask for ports,
    // and it outlives the view, as members are destroyed in reverse order.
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
        // Each entry pairs a related accessible object with its kind of relation, so
        // `first().first` is the label itself. A box without a label yields an empty name, which
        // then shows up as a mismatch in the expected tab order.
        const auto labels = a->relations(QAccessible::Label);
        return labels.isEmpty() ? QString() : labels.first().first->text(QAccessible::Name);
    }
    return a->text(QAccessible::Name);
}

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in `_data` supplies the rows for its
// namesake. The class holds no state: each test builds its own window, so none depends on what an
// earlier one left behind.
class WindowTest : public QObject {
    Q_OBJECT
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
        // The order matters as well as the values: other tests press Up once from 115200 and
        // expect to land on 57600.
        QCOMPARE(rates, (QStringList{"300", "1200", "2400", "4800", "9600", "19200", "38400",
                                     "57600", "115200"}));
        QCOMPARE(w.baudPicker()->currentText(), QStringLiteral("115200"));
        QCOMPARE(w.urlField()->text(), SerialPortManager::defaultUrlPrefix);
        QCOMPARE(w.urlField()->placeholderText(), SerialPortManager::defaultUrlPrefix);
        // Window switched the sound off through the manager after the view was built, so the box
        // matches only if it followed that change.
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
        // `geometry()` is relative to the parent widget, so these edges can be compared only
        // between widgets that share a parent.
        const auto top = [&](const char* name) { return w.get(name)->geometry().top(); };
        const auto bottom = [&](const char* name) { return w.get(name)->geometry().bottom(); };
        // `QRect::bottom()` is the last row inside the rectangle, hence the extra 1. A group with
        // top 10 and height 50 has bottom 59; the next one at top 72 gives 72 - 59 - 1 = 12.
        QCOMPARE(top("apiGroup") - bottom("connectionGroup") - 1, 12);
        QCOMPARE(top("optionsGroup") - bottom("apiGroup") - 1, 12);
        // The log takes the rest of the height; the window may grow and shrink.
        auto* log = w.get<QListView>("logList");
        const int before = log->height();
        w.view->resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight + 100);
        // The new height may arrive only when the event loop handles the layout, so the check is
        // retried. All of the 100 added pixels must go to the log.
        QTRY_COMPARE(log->height(), before + 100);
        QVERIFY(w.view->minimumSizeHint().height() < TapwardenApp::defaultHeight);
    }

    // `devices` is what the manager is told exists; the other three columns are what the window
    // must show for it.
    void portList_data() {
        QTest::addColumn<QStringList>("devices");
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<bool>("canConnect");
        // With no device the picker still holds one row, a notice instead of a port, and Connect
        // must stay disabled although that row is the current one.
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
        QCOMPARE(w.connectButton()->text(), QStringLiteral("Connect"));
        QCOMPARE(w.connectButton()->isEnabled(), canConnect);
        // Refresh stays enabled even in the row without devices, as it is the way to look again
        // once something is plugged in.
        QVERIFY(w.refreshButton()->isEnabled());
    }

    void refreshFollowsTheDevices() {
        Window w({"/dev/ttyACM0", "/dev/ttyUSB0"});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        QTest::keyClick(w.portPicker(), Qt::Key_Down); // the user picks the second
        QCOMPARE(w.manager().selectedPort(), QStringLiteral("/dev/ttyUSB0"));

        // The chosen device disappears while another remains: the selection must fall back to the
        // one that is left.
        w.ports = {"/dev/ttyACM0"};
        w.refreshButton()->click();
        QCOMPARE(w.portItems(), QStringList{"/dev/ttyACM0"});
        QCOMPARE(w.portPicker()->currentText(), QStringLiteral("/dev/ttyACM0"));

        w.ports = {};
        w.refreshButton()->click();
        QCOMPARE(w.portItems(), QStringList{"No ports found"});
        // The notice row is the current item, index 0, rather than no selection at all.
        QCOMPARE(w.portPicker()->currentIndex(), 0);
        QVERIFY(!w.connectButton()->isEnabled());

        w.ports = {"/dev/ttyS4"};
        w.refreshButton()->click();
        QCOMPARE(w.portItems(), QStringList{"/dev/ttyS4"});
        // Connect coming back shows that the new device was selected by the refresh itself, as
        // nobody touched the picker.
        QVERIFY(w.connectButton()->isEnabled());
        QCOMPARE(w.manager().logEntries().size(), size_t(1)); // refreshing logs nothing
    }

    void controlsAndManagerStayInStep() {
        Window w({"/dev/ttyACM0", "/dev/ttyUSB0"});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        SerialPortManager& m = w.manager();
        // The spies are attached once the window is up, so changes during start-up are not in the
        // counts checked at the end.
        QSignalSpy rateChanges(&m, &SerialPortManager::selectedBaudRateChanged);
        QSignalSpy urlChanges(&m, &SerialPortManager::urlPrefixChanged);

        // From the controls to the manager, once per action.
        QTest::keyClick(w.baudPicker(), Qt::Key_Up);
        QCOMPARE(m.selectedBaudRate(), 57600);
        QCOMPARE(rateChanges.count(), 1);
        // With the whole text selected, the first typed character replaces the old prefix in a
        // single edit, so typing 21 characters makes 21 changes.
        w.urlField()->selectAll();
        QTest::keyClicks(w.urlField(), QStringLiteral("http://127.0.0.1:8080"));
        QCOMPARE(m.urlPrefix(), QStringLiteral("http://127.0.0.1:8080"));
        // Left moves the cursor from 21 to 20, before the last 0; Backspace then removes the 8 in
        // front of it, turning 8080 into 800 and leaving the cursor at 19.
        QTest::keyClick(w.urlField(), Qt::Key_Left);
        QTest::keyClick(w.urlField(), Qt::Key_Backspace); // an edit in the middle
        QCOMPARE(m.urlPrefix(), QStringLiteral("http://127.0.0.1:800"));
        // If the manager's change were written back into the field with `setText`, the cursor
        // would jump to the end, position 20, and typing in the middle would be impossible.
        QCOMPARE(w.urlField()->cursorPosition(), 19);
        w.get<QCheckBox>("playSoundBox")->click();
        w.get<QCheckBox>("apiRequestBox")->click();
        QVERIFY(m.playSoundLocally());
        QVERIFY(m.makeApiRequest());

        // From the manager to the controls.
        m.setSelectedPort(QStringLiteral("/dev/ttyUSB0"));
        QCOMPARE(w.portPicker()->currentText(), QStringLiteral("/dev/ttyUSB0"));
        // A port that isn't listed is kept by the manager as it stands; the picker shows no choice
        // and must not push another value back.
        m.setSelectedPort(QStringLiteral("/dev/gone"));
        QCOMPARE(w.portPicker()->currentIndex(), -1); // nothing marked
        QCOMPARE(m.selectedPort(), QStringLiteral("/dev/gone"));
        m.setSelectedBaudRate(300);
        QCOMPARE(w.baudPicker()->currentText(), QStringLiteral("300"));
        m.setUrlPrefix(QString());
        QCOMPARE(w.urlField()->text(), QString());
        QCOMPARE(w.urlField()->placeholderText(), SerialPortManager::defaultUrlPrefix);
        m.setPlaySoundLocally(false);
        QVERIFY(!w.get<QCheckBox>("playSoundBox")->isChecked());
        // One change from the Up key and one from `setSelectedBaudRate(300)`. A control that
        // echoed the manager's value back as a new change would raise the count.
        QCOMPARE(rateChanges.count(), 2);
        // 21 typed characters, plus the Backspace, plus the final `setUrlPrefix`: 23 changes.
        QCOMPARE(urlChanges.count(), int(QStringLiteral("http://127.0.0.1:8080").size()) + 2);
    }

    void connectionLifecycle() {
        PtyDevice device;
        QVERIFY(device.isValid());
        const QString path = device.slavePath();
        // Listed only so that it can be selected; the test never clicks Connect while it is
        // chosen.
        const QString other = QStringLiteral("/dev/zz-not-a-device");
        Window w({path, other});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));

        w.connectButton()->click();
        QVERIFY(w.manager().isConnected());
        QCOMPARE(w.dot(), Appearance::green());
        QCOMPARE(w.status(), "Connected to " + path + " at 115200 baud");
        QVERIFY(!w.refreshButton()->isEnabled());
        QCOMPARE(w.connectButton()->text(), QStringLiteral("Disconnect"));
        QVERIFY(w.connectButton()->isEnabled());
        // Refresh is the one control locked during a connection. The name passed to `QVERIFY2`
        // tells which widget failed.
        for (const char* name : {"portPicker", "baudPicker", "urlField", "playSoundBox",
                                 "apiRequestBox", "clearButton"})
            QVERIFY2(w.get(name)->isEnabled(), name);

        // Another rate or port while connected: the sentence follows at once, the line stays
        // open.
        QTest::keyClick(w.baudPicker(), Qt::Key_Up);
        QCOMPARE(w.status(), "Connected to " + path + " at 57600 baud");
        QTest::keyClick(w.portPicker(), Qt::Key_Down);
        QCOMPARE(w.status(), "Connected to " + other + " at 57600 baud");
        QVERIFY(w.manager().isConnected());
        // Back to the real device, as the next Connect uses the selected port. The rate stays at
        // 57600 from here on.
        QTest::keyClick(w.portPicker(), Qt::Key_Up);

        w.connectButton()->click();
        QVERIFY(!w.manager().isConnected());
        QCOMPARE(w.dot(), Appearance::red());
        QCOMPARE(w.status(), QStringLiteral("Not connected"));
        QCOMPARE(w.connectButton()->text(), QStringLiteral("Connect"));
        QVERIFY(w.refreshButton()->isEnabled());

        // Unplugged while connected: orange, the remembered path, Connect offered.
        w.connectButton()->click();
        QVERIFY(w.manager().isConnected());
        // The loss is noticed through the event loop, so the state is waited for; once it is
        // reached, the colour, sentence and buttons must already agree with it.
        device.unplug();
        QTRY_VERIFY(w.manager().isReconnecting());
        QCOMPARE(w.dot(), Appearance::orange());
        QCOMPARE(w.status(), "Reconnecting to " + path + "...");
        QCOMPARE(w.connectButton()->text(), QStringLiteral("Connect"));
        QVERIFY(w.connectButton()->isEnabled());
        QVERIFY(w.refreshButton()->isEnabled());
    }

    void statusShowsPathsAsText() {
        // A real device reached through a path that looks like markup.
        PtyDevice device;
        QTemporaryDir dir;
        // The slash in `</b>` is a path separator. So the directory is named `<b>x<` and the link
        // inside it `b>`, which together read as `<b>x</b>`.
        QVERIFY(dir.isValid() && QDir(dir.path()).mkdir(QStringLiteral("<b>x<")));
        const QString path = dir.path() + QStringLiteral("/<b>x</b>");
        QVERIFY(QFile::link(device.slavePath(), path));
        Window w({path});
        QVERIFY(QTest::qWaitForWindowExposed(w.view.get()));
        w.connectButton()->click();
        QVERIFY(w.manager().isConnected());

        auto* label = w.get<QLabel>("statusText");
        const QString sentence = "Connected to " + path + " at 115200 baud";
        // `text()` returns the string as it was set, whether or not the label treats it as markup,
        // so this check alone can't tell how it is drawn; the width below does.
        QCOMPARE(label->text(), sentence);
        // Drawn as markup, the tags would vanish and the text would be narrower.
        QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(sentence));
        QCOMPARE(w.portPicker()->currentText(), path);
    }

    void keyboardAlone() {
        PtyDevice device;
        Window w({device.slavePath()});
        // Exposed isn't enough here: `focusWidget()` reports a widget only once the window is
        // active.
        QVERIFY(QTest::qWaitForWindowActive(w.view.get()));
        w.portPicker()->setFocus();

        QStringList order;
        // Nine stops and one more step: the tenth entry must be Port again, which proves that Tab
        // goes round in a closed ring. Each name is noted before Tab moves on.
        for (int i = 0; i < 10; ++i) {
            order << accessibleName(QApplication::focusWidget());
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(order,
                 (QStringList{"Port", "Baud Rate", "Refresh", "Connect", "URL Prefix",
                              "Play sound locally", "Make API request", "Clear", "Log", "Port"}));

        // Connect, switch an option and clear, all from the keyboard.
        w.connectButton()->setFocus();
        QTest::keyClick(w.connectButton(), Qt::Key_Space);
        QVERIFY(w.manager().isConnected());
        QCOMPARE(accessibleName(w.connectButton()), QStringLiteral("Disconnect"));
        auto* apiBox = w.get<QCheckBox>("apiRequestBox");
        apiBox->setFocus();
        QTest::keyClick(apiBox, Qt::Key_Space);
        QVERIFY(w.manager().makeApiRequest());
        // By the order checked above, Tab leads from this box to Clear, so the Space that follows
        // presses that button.
        QTest::keyClick(apiBox, Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(w.manager().logEntries().empty());
    }

    void applicationWindow() {
        TapwardenApp app;
        // A `QPointer` turns null when its object is destroyed, which is how the end of the test
        // can see that the window is gone.
        QPointer<ContentView> window = app.openWindow();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->size(), QSize(700, 500));
        QVERIFY(window->windowTitle().isEmpty());
        // `QWIDGETSIZE_MAX` is Qt's default limit, so this means that no maximum size was set.
        QCOMPARE(window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        QVERIFY(!window->windowIcon().isNull());
        QCOMPARE(window->manager().logEntries().size(), size_t(1));
        // Closing it releases the window and its manager.
        QPointer<SerialPortManager> manager = &window->manager();
        window->close();
        // Deletion may wait for the event loop, so it is retried. The manager must go together
        // with the window and is checked at once, without another wait.
        QTRY_VERIFY(window.isNull());
        QVERIFY(manager.isNull());
    }
};

// Creates the `QApplication` that widgets need before the tests run. The `.moc` include after it
// is required because the `Q_OBJECT` class is defined in a source file.
QTEST_MAIN(WindowTest)
#include "test_window.moc"

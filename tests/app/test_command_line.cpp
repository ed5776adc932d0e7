// The command line: every option and every bad value, the program's exit codes and output,
// --list-ports on a fake sysfs tree, the documentation of the options, and the window started
// with choices.
#include "app/CommandLine.h"
#include "app/ContentView.h"
#include "app/TapwardenApp.h"
#include "manager/SerialPortManager.h"
#include "manager/Settings.h"
#include "support/FakeSerialTree.h"
#include "support/LogLines.h"
#include "support/ProgramEnvironment.h"
#include "support/PtyDevice.h"
#include "support/SettingsRig.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using Action = CommandLine::Action;
// Lets Action be a column type of a test table: addColumn<Action>() stores it and QFETCH(Action,
// ...) reads it back in options().
Q_DECLARE_METATYPE(CommandLine::Action)

namespace {

// Must match, character for character, the list the parser puts in its "is not one of" error, so a
// change to the rates changes this text too. It also goes unescaped into the patterns of
// program_data(), which works because it holds digits, commas and spaces alone.
const QString allRates = QStringLiteral("300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200");

// The built program, with its settings in `configDir` and no display, as over ssh.
ProgramRun runProgram(const QStringList& arguments, const QString& configDir) {
    // The rest of the environment is inherited. These three go so that the row which starts the
    // window without a display gets that result on a desktop too, or when the tests themselves run
    // with a Qt platform chosen through QT_QPA_PLATFORM.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    // Keeps the program off the settings of the user running the tests, and puts a file it might
    // save where program() looks for one afterwards.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configDir);
    // Its own command channel: no other test's program, nor the user's own, takes the start.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), privateRuntimeDir(configDir));
    // The leading :: picks the three-argument helper from outside this unnamed namespace, not the
    // function being defined here.
    return ::runProgram(QStringLiteral(TAPWARDEN_BINARY), arguments, environment);
}

} // namespace

// Checks the command line at three depths: what CommandLine::parse() makes of the arguments, what
// a window or a manager does with the resulting choices, and what the built binary prints and
// returns. Each slot ending in _data fills the table for the slot of the same name, which then
// runs once per row. QTest runs the slots in the order they are declared, which is what keeps
// program() last.
class CommandLineTest : public QObject {
    Q_OBJECT
private slots:
    void options_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<Action>("action");
        QTest::addColumn<QString>("port"); // null: not given
        // 0 can stand for "not given" because it is no rate the parser accepts: badOptions_data()
        // has a row that expects --baud 0 to be refused.
        QTest::addColumn<qint64>("baud");  // 0: not given
        QTest::addColumn<QString>("url");  // null: not given
        // The switches expected to be set, as words in the order options() rebuilds them: sound,
        // then requests, then connect. The order on the command line plays no part.
        QTest::addColumn<QString>("switches");

        // Default-constructed, so null and not merely empty; options() tells "not given" by
        // isNull(), and a "" here would make it expect a value.
        const QString none;
        QTest::newRow("nothing: the window")
            << QStringList() << Action::window << none << 0ll << none << QString();
        QTest::newRow("help") << QStringList{"--help"} << Action::help << none << 0ll << none
                              << QString();
        QTest::newRow("-h") << QStringList{"-h"} << Action::help << none << 0ll << none
                            << QString();
        QTest::newRow("version") << QStringList{"--version"} << Action::version << none << 0ll
                                 << none << QString();
        QTest::newRow("-V") << QStringList{"-V"} << Action::version << none << 0ll << none
                            << QString();
        QTest::newRow("list-ports")
            << QStringList{"--list-ports"} << Action::listPorts << none << 0ll << none << QString();
        QTest::newRow("headless") << QStringList{"--headless"} << Action::headless << none << 0ll
                                  << none << QString();
        // The action goes by rank and not by position: --help comes last here, behind three
        // options that each have an action of their own, and still wins.
        QTest::newRow("help before the rest")
            << QStringList{"--headless", "--list-ports", "--version", "--help"} << Action::help
            << none << 0ll << none << QString();
        // The path is expected back as plain text. The row has to pass on a machine without this
        // device, so parsing must not depend on the node being there.
        QTest::newRow("port") << QStringList{"--port", "/dev/ttyUSB0"} << Action::window
                              << "/dev/ttyUSB0" << 0ll << none << QString();
        QTest::newRow("value after =") << QStringList{"--port=/dev/pts/3"} << Action::window
                                       << "/dev/pts/3" << 0ll << none << QString();
        // A single dash before a longer word introduces the long option, not a bundle of
        // one-letter ones. That is also why -platform is reported in badOptions_data() as
        // 'platform' and not as 'p'.
        QTest::newRow("one dash") << QStringList{"-baud", "300"} << Action::window << none << 300ll
                                  << none << QString();
        // The rows come from the manager's own list, so a rate added there has to be accepted by
        // the parser as well.
        for (const qint64 rate : SerialPortManager::baudRates())
            QTest::addRow("baud %lld", rate) << QStringList{"--baud", QString::number(rate)}
                                             << Action::window << none << rate << none << QString();
        QTest::newRow("http url") << QStringList{"--url", "http://127.0.0.1:8080/quiz"}
                                  << Action::window << none << 0ll << "http://127.0.0.1:8080/quiz"
                                  << QString();
        QTest::newRow("https url") << QStringList{"--url", "https://quiz.example"} << Action::window
                                   << none << 0ll << "https://quiz.example" << QString();
        QTest::newRow("switches") << QStringList{"--no-sound", "--no-api", "--connect"}
                                  << Action::window << none << 0ll << none
                                  << "no-sound no-api connect";
        QTest::newRow("one switch")
            << QStringList{"--no-api"} << Action::window << none << 0ll << none << "no-api";
        // The positive forms set their choice to true, which differs from leaving it unset: unset
        // leaves the remembered setting in force, while true overrides a remembered false for the
        // run.
        QTest::newRow("their opposites") << QStringList{"--sound", "--api"} << Action::window
                                         << none << 0ll << none << "sound api";
        // Repeating a switch is no conflict; a switch together with its opposite is, as two rows
        // of badOptions_data() expect.
        QTest::newRow("a switch twice") << QStringList{"--sound", "--sound"} << Action::window
                                        << none << 0ll << none << "sound";
        QTest::newRow("a headless run")
            << QStringList{"--headless", "--port", "/dev/ttyACM0",    "--baud",
                           "9600",       "--url",  "http://10.0.0.2", "--no-sound"}
            << Action::headless << "/dev/ttyACM0" << 9600ll << "http://10.0.0.2"
            << "no-sound";
    }
    void options() {
        QFETCH(QStringList, arguments);
        QFETCH(Action, action);
        QFETCH(QString, port);
        QFETCH(qint64, baud);
        QFETCH(QString, url);
        QFETCH(QString, switches);

        // parse() takes the list as argv has it, program name first, so the rows hold just what
        // follows the name.
        const CommandLine line = CommandLine::parse(QStringList{"tapwarden"} + arguments);
        // Compared before the action, so that a row which fails to parse shows the parser's
        // message and not just a wrong enum value.
        QCOMPARE(line.error, QString());
        QCOMPARE(line.action, action);
        const StartChoices& c = line.choices;
        // Needed beside the comparison of the value: a null and an empty QString compare equal, so
        // value_or() alone would let a port that was set to an empty string pass for one not
        // given.
        QCOMPARE(c.port.has_value(), !port.isNull());
        QCOMPARE(c.port.value_or(QString()), port);
        QCOMPARE(c.baudRate.value_or(0), baud);
        QCOMPARE(c.urlPrefix.has_value(), !url.isNull());
        QCOMPARE(c.urlPrefix.value_or(QString()), url);
        // Turns the optional switches back into words. One that is unset adds nothing, so a choice
        // the parser filled in unasked shows up as an extra word.
        QStringList set;
        if (c.playSound)
            set << (*c.playSound ? "sound" : "no-sound");
        if (c.makeApiRequest)
            set << (*c.makeApiRequest ? "api" : "no-api");
        if (c.connect)
            set << "connect";
        QCOMPARE(set.join(' '), switches);
    }

    // The commands for the running Tapwarden, as the channel takes them.
    void commandsForTheRunningOne_data() {
        // The arguments as typed. The command column beside it holds the exact bytes expected for
        // the channel: the option's name without its dashes and, for a question, a space and the
        // number.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("command");
        QTest::newRow("next") << QStringList{"--next-question"} << QByteArray("next-question");
        QTest::newRow("question") << QStringList{"--question", "12"} << QByteArray("question 12");
        QTest::newRow("the last") << QStringList{"--question=9999"} << QByteArray("question 9999");
    }
    void commandsForTheRunningOne() {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, command);
        const CommandLine line = CommandLine::parse(QStringList{"tapwarden"} + arguments);
        // A line that failed to parse has Action::error and stops here, so the error text needs no
        // check of its own.
        QCOMPARE(line.action, Action::sendCommand);
        QCOMPARE(line.command, command);
    }

    void badOptions_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");

        QTest::newRow("unknown") << QStringList{"--bogus"} << "Unknown option 'bogus'.";
        // -h and -V are the short forms that options_data() covers; --port has none, so -p is not
        // taken as the start of it.
        QTest::newRow("no other one-letter forms") << QStringList{"-p"} << "Unknown option 'p'.";
        // Case matters: -V prints the version, -v is unknown.
        QTest::newRow("lower-case v") << QStringList{"-v"} << "Unknown option 'v'.";
        // Found by the fuzzer: an error is one line, whatever it quotes.
        QTest::newRow("a line break in an option")
            << QStringList{"-h-\n"} << "Unknown option 'h-\\x0a'.";
        // The line feed comes back as the four characters \x0a, so the value is quoted as
        // '1\x0a2'. The doubled backslash in the source is a single one in the text.
        QTest::newRow("a line break in a value")
            << QStringList{"--baud", "1\n2"}
            << QStringLiteral("--baud: '1\\x0a2' is not one of %1.").arg(allRates);
        // Qt's application classes normally take -platform out of the arguments themselves. Here
        // it is refused like any unknown name, and the stray value after it adds no second error.
        QTest::newRow("Qt's own options")
            << QStringList{"-platform", "offscreen"} << "Unknown option 'platform'.";
        QTest::newRow("an argument")
            << QStringList{"/dev/ttyUSB0"} << "Unexpected argument '/dev/ttyUSB0'.";
        // Nothing follows --port here, while in the "empty port" row an empty argument does; the
        // two get different errors.
        QTest::newRow("missing value") << QStringList{"--port"} << "Missing value after '--port'.";
        QTest::newRow("value to a switch")
            << QStringList{"--no-sound=1"} << "Unexpected value after '--no-sound'.";
        QTest::newRow("empty port") << QStringList{"--port", ""} << "--port needs a device path.";
        // 0 and 10000 lie just outside the range. "07", "+7" and "4 " are forms that a looser
        // number conversion could take for 7 or 4, and "-1" has to be read as the value despite
        // its dash. "%1" and "%2" check that the message quotes a value as it is, without filling
        // in placeholders found inside it.
        for (const char* number : {"0", "10000", "07", "+7", "7x", "", "-1", "4 ", "%1", "%2"})
            QTest::addRow("question '%s'", number)
                << QStringList{"--question", number}
                << QStringLiteral("--question: '%1' is not a question number from 1 to 9999.")
                       .arg(QString::fromUtf8(number));
        // A command goes to a Tapwarden that is already running, so choices for a new start have
        // no place beside it.
        QTest::newRow("a command with a choice")
            << QStringList{"--next-question", "--port", "/dev/ttyUSB0"}
            << "--next-question cannot be given with other options.";
        QTest::newRow("two commands") << QStringList{"--question", "3", "--next-question"}
                                      << "--next-question cannot be given with other options.";
        // The message has a fixed order: --sound is named first although --no-sound was given
        // first.
        QTest::newRow("sound on and off") << QStringList{"--no-sound", "--sound"}
                                          << "--sound and --no-sound cannot both be given.";
        // An option between the two does not hide the conflict.
        QTest::newRow("requests on and off") << QStringList{"--api", "--headless", "--no-api"}
                                             << "--api and --no-api cannot both be given.";
        // 12345 and 600 are sound numbers that are not in the list, and 9600.0 equals a listed
        // rate without being written like one. The value and the list go into a single arg() call,
        // so nothing in the value is taken for the second placeholder.
        for (const char* rate : {"12345", "600", "0", "-9600", "9600.0", "fast", ""})
            QTest::addRow("baud '%s'", rate)
                << QStringList{"--baud", rate}
                << QStringLiteral("--baud: '%1' is not one of %2.").arg(rate, allRates);
        // The same reasons as the window gives.
        const struct {
            const char* url;
            // The end of the sentence "requests need a prefix that ...", so it starts with a verb
            // and has no full stop. The text is that of the first rule broken: an empty prefix is
            // told about its scheme, not about its missing host.
            const char* reason;
        } urls[] = {
            {"ftp://quiz.example", "starts with http:// or https://"},
            {"localhost:8080", "starts with http:// or https://"},
            {"quiz.example", "starts with http:// or https://"},
            {"http://", "names a host"},
            {"http://quiz example", "has no spaces"},
            {"", "starts with http:// or https://"},
            {"http://host/?team=a", "has no query (\u201c?\u2026\u201d)"},
            {"http://host/#x", "has no fragment (\u201c#\u2026\u201d)"},
            {"http://host:0", "has a port from 1 to 65535"},
        };
        // Both texts are read as UTF-8 because some reasons hold curly quotes and an ellipsis
        // outside ASCII.
        for (const auto& [url, reason] : urls)
            QTest::addRow("url '%s'", url)
                << QStringList{"--url", url}
                << QStringLiteral("--url: '%1' cannot be used: requests need a prefix that %2.")
                       .arg(QString::fromUtf8(url), QString::fromUtf8(reason));
        // Quoted in part: the line stays short however long the prefix.
        const QString longUrl = "http://127.0.0.1/" + QString(3000, u'a');
        QTest::newRow("url past 2048 characters")
            << QStringList{"--url", longUrl}
            << "--url: '" + longUrl.left(100) + QChar(0x2026) +
                   "' cannot be used: requests need a prefix that is at most 2048 characters "
                   "long.";
        // --help outranks the other actions but not an error: the bad rate is still reported.
        QTest::newRow("a bad value beside --help") << QStringList{"--help", "--baud", "1"}
                                                   << "--baud: '1' is not one of " + allRates + ".";
    }
    void badOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const CommandLine line = CommandLine::parse(QStringList{"tapwarden"} + arguments);
        QCOMPARE(line.action, Action::error);
        QCOMPARE(line.error, error);
    }

    // A box, an adapter without strings, a built-in port: each with what it says of itself.
    void listPortsOnFakeSysfs() {
        FakeSerialTree tree;
        QVERIFY(tree.isValid());
        // Plugged in with the helper's defaults, which give the names and the serial number in the
        // last expected line.
        QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB0")));
        // With no strings to show, the description has to fall back on the two IDs: "USB device
        // 1a86:7523".
        QVERIFY(tree.plugUsb(QStringLiteral("ttyACM0"), {.vendor = QStringLiteral("1a86"),
                                                         .product = QStringLiteral("7523"),
                                                         .serial = QString(),
                                                         .manufacturer = QString(),
                                                         .productName = QString(),
                                                         .usbPort = QStringLiteral("1-3"),
                                                         .acm = true}));
        QVERIFY(tree.plugBuiltIn(QStringLiteral("ttyS0")));
        // The lines come sorted by name (ttyACM0, ttyS0, ttyUSB0), not in the order of plugging
        // in, which was ttyUSB0, ttyACM0, ttyS0. The built-in port keeps its tab with nothing
        // after it, so a script can split every line into two fields.
        QCOMPARE(listPortsText(tree.sysfsRoot(), tree.devRoot()),
                 tree.node(QStringLiteral("ttyACM0")) + QStringLiteral("\tUSB device 1a86:7523\n") +
                     tree.node(QStringLiteral("ttyS0")) + QStringLiteral("\t\n") +
                     tree.node(QStringLiteral("ttyUSB0")) +
                     QStringLiteral("\tBuzzer Box (FTDI, BZ000001)\n"));
        // A sysfs that is not there gives an empty list, not an error text.
        QCOMPARE(listPortsText(tree.sysfsRoot() + QStringLiteral("/absent"), tree.devRoot()),
                 QString());
    }

    // --help and the man page's list of options name every option there is, and no other.
    void everyOptionDocumented() {
        QFile page(QStringLiteral(TAPWARDEN_SOURCE_DIR "/resources/tapwarden.1"));
        QVERIFY(page.open(QIODevice::ReadOnly));
        // The page's source writes a hyphen as \-, so it is turned into a plain one before the
        // pattern looks for "--".
        const QString manPage =
            QString::fromUtf8(page.readAll()).replace(QStringLiteral("\\-"), "-");
        const qsizetype from = manPage.indexOf(QStringLiteral("\n.SH OPTIONS\n"));
        // Searching from one past the heading keeps it from finding itself. The section has to be
        // followed by another: with no later heading this is -1 and the check below fails.
        const qsizetype to = manPage.indexOf(QStringLiteral("\n.SH "), from + 1);
        QVERIFY(from >= 0 && to > from);
        // Collects what the pattern's first group captures, sorted. MultilineOption lets ^ match
        // at every line start, so "  -h, --help" gives "help", while an option mentioned in the
        // middle of a line is not counted. Duplicates stay in the list, so an entry written twice
        // fails the comparison too.
        const auto named = [](const QString& text, const QString& pattern) {
            QStringList names;
            const QRegularExpression option(pattern, QRegularExpression::MultilineOption);
            for (const auto& match : option.globalMatch(text))
                names << match.captured(1);
            names.sort();
            return names;
        };
        // Sorted like the names it is compared with, which leaves the help and the man page free
        // to order their entries as they like.
        QStringList options = CommandLine::optionNames();
        options.sort();
        // Each option's entry in the help begins its line.
        QCOMPARE(named(CommandLine::helpText(), QStringLiteral("^  (?:-[a-zA-Z], )?--([a-z-]+)")),
                 options);
        // The same in the man page, a short form before it where there is one.
        QCOMPARE(named(manPage.mid(from, to - from),
                       QStringLiteral("^\\.B[IR]? (?:-[a-zA-Z] \", \" )?--([a-z-]+)")),
                 options);
    }

    // The window takes the choices before its first refresh, keeps a port the discovery does
    // not list, connects, and saves the choices like changes made in it.
    void windowTakesTheChoices() {
        PtyDevice device;
        QVERIFY(device.isValid());
        QTemporaryDir config;
        QVERIFY(config.isValid());
        const CommandLine line = CommandLine::parse(
            {"tapwarden", "--port", device.slavePath(), "--baud", "9600", "--url",
             "http://127.0.0.1:9", "--no-sound", "--no-api", "--connect"});
        QCOMPARE(line.action, Action::window);
        {
            // Each run has a block of its own: the app is destroyed at its end, before the next
            // one opens the same settings folder and reads what this one left there.
            TapwardenApp app;
            ContentView* window = app.openWindow({config.path(), line.choices});
            SerialPortManager& m = window->manager();
            // Checked without waiting, so --connect has to have connected by the time openWindow()
            // returns.
            QVERIFY(m.isConnected());
            // The whole log, so an extra line fails the test as well, such as one about a port the
            // discovery does not list.
            QCOMPARE(logMessages(m),
                     (QStringList{ContentView::readyMessage,
                                  "Connected to " + device.slavePath() + " at 9600 baud"}));
            QCOMPARE(m.urlPrefix(), QStringLiteral("http://127.0.0.1:9"));
            QVERIFY(!m.playSoundLocally());
            QVERIFY(!m.makeApiRequest());
            // The manager's value and the box are checked separately, since either could be right
            // while the other is not.
            QVERIFY(!window->findChild<QCheckBox*>(QStringLiteral("playSoundBox"))->isChecked());
            QVERIFY(!window->findChild<QCheckBox*>(QStringLiteral("apiRequestBox"))->isChecked());
        }
        {
            TapwardenApp app;
            // No choices this time: what the checks below find comes from the saved settings or
            // the defaults.
            ContentView* window = app.openWindow({config.path(), {}});
            SerialPortManager& m = window->manager();
            // --connect, --no-sound and --no-api were for that run only.
            QVERIFY(!m.isConnected());
            QCOMPARE(m.selectedBaudRate(), 9600);
            QCOMPARE(m.urlPrefix(), QStringLiteral("http://127.0.0.1:9"));
            // True is the default, which shows that the false of the first run was not written to
            // the file.
            QVERIFY(m.playSoundLocally());
            QVERIFY(m.makeApiRequest());
        }
        // A mistyped --port that never opens is not remembered in place of the box.
        {
            TapwardenApp app;
            // Adds a digit to the device's path, so /dev/pts/3 becomes /dev/pts/39.
            const CommandLine typo =
                CommandLine::parse({"tapwarden", "--port", device.slavePath() + "9", "--connect"});
            ContentView* window = app.openWindow({config.path(), typo.choices});
            QVERIFY(!window->manager().isConnected());
            // The mistyped path is the selection while this run lasts. The last run below shows
            // that selecting it did not replace the port that was last connected.
            QCOMPARE(window->manager().selectedPort(), device.slavePath() + "9");
        }
        // --connect alone goes to the remembered box, which the discovery does not list, and
        // not to the port the first refresh fell back on.
        TapwardenApp app;
        StartChoices connect;
        connect.connect = true;
        ContentView* window = app.openWindow({config.path(), connect});
        QVERIFY(window->manager().isConnected());
        // Still the port of the first run, two starts ago: the second never connected, and the
        // third tried a path that did not open.
        QCOMPARE(window->manager().lastConnectedPort(), device.slavePath());
    }

    // A switch for the run shows in its box, and the file keeps what it held, until the user
    // changes the box: that change is the user's own, and saved.
    void oneRunSwitchesInTheWindow() {
        QTemporaryDir config;
        QVERIFY(config.isValid());
        const QString path = Settings::filePathIn(config.path());
        // The configuration folder is new and empty, so the file's own folder has to be made
        // first.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        {
            // The file is closed at the end of the block, which puts its text on disk before an
            // app reads it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write("[General]\nmakeApiRequest=false\nplaySoundLocally=false\n") > 0);
        }
        // Reads the file through a fresh manager and Settings, as a later start without switches
        // would. It therefore tells what was saved, not what a window shows.
        const auto remembered = [&] {
            SerialPortManager m;
            Settings settings(config.path());
            settings.restoreInto(m);
            return QStringList{m.playSoundLocally() ? "sound" : "no-sound",
                               m.makeApiRequest() ? "api" : "no-api"};
        };
        const auto box = [](ContentView* window, const char* name) {
            return window->findChild<QCheckBox*>(QLatin1String(name));
        };
        {
            TapwardenApp app;
            ContentView* window = app.openWindow(
                {config.path(), CommandLine::parse({"tapwarden", "--sound", "--api"}).choices});
            QVERIFY(QTest::qWaitForWindowExposed(window));
            QVERIFY(window->manager().playSoundLocally());
            QVERIFY(window->manager().makeApiRequest());
            QVERIFY(box(window, "playSoundBox")->isChecked());
            QVERIFY(box(window, "apiRequestBox")->isChecked());
            // Causes a save while both switches of the run are on. A save that wrote the manager's
            // current values would put true for both into the file, and the comparison after this
            // block would find it.
            window->manager().setSelectedBaudRate(9600); // another choice is saved meanwhile
            window->close();
        }
        QCOMPARE(remembered(), (QStringList{"no-sound", "no-api"}));
        {
            TapwardenApp app;
            ContentView* window =
                app.openWindow({config.path(), CommandLine::parse({"tapwarden", "--api"}).choices});
            QVERIFY(QTest::qWaitForWindowExposed(window));
            // Off, then on again, by hand: on is now the user's choice.
            QTest::mouseClick(box(window, "apiRequestBox"), Qt::LeftButton);
            // The box started out on through --api, so the first click turns it off.
            QVERIFY(!window->manager().makeApiRequest());
            QTest::mouseClick(box(window, "apiRequestBox"), Qt::LeftButton);
            // The value is back where the run began, so comparing it with the start would show no
            // change. The click itself has to make it the user's choice.
            QVERIFY(window->manager().makeApiRequest());
            window->close();
        }
        // The requests are now saved as on. The sound was neither given as a switch nor clicked in
        // this run, so the file still says off.
        QCOMPARE(remembered(), (QStringList{"no-sound", "api"}));
    }

    // A remembered prefix that requests cannot be built on is said at the start, not at every
    // press; one given for the run replaces it, and with requests off it does not matter.
    void rememberedPrefixIsFlagged_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("line"); // empty: none

        // The full line, with %1 for the prefix and %2 for the reason, in the same words that
        // --url uses for a bad value.
        const QString flag = QStringLiteral("The remembered URL prefix '%1' cannot be used: "
                                            "requests need a prefix that %2; set another with "
                                            "--url or in URL Prefix");
        QTest::newRow("another scheme")
            << "ftp://x" << QStringList() << flag.arg("ftp://x", "starts with http:// or https://");
        // 3017 characters, and shortened in the log as in the error for --url: the first 100 and
        // an ellipsis.
        const QString longPrefix = "http://127.0.0.1/" + QString(3000, u'a');
        QTest::newRow("too long") << longPrefix << QStringList()
                                  << flag.arg(longPrefix.left(100) + QChar(0x2026),
                                              "is at most 2048 characters long");
        // The prefix in the file is as bad as in the first row; no line is expected because the
        // run does not use it.
        QTest::newRow("replaced for the run")
            << "ftp://x" << QStringList{"--url", "http://127.0.0.1:9"} << QString();
        QTest::newRow("requests off") << "ftp://x" << QStringList{"--no-api"} << QString();
        QTest::newRow("a usable one") << "http://127.0.0.1:9" << QStringList() << QString();
    }
    void rememberedPrefixIsFlagged() {
        QFETCH(QString, prefix);
        QFETCH(QStringList, arguments);
        QFETCH(QString, line);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Written by hand because the command line would refuse such a prefix. It has to be there
        // before the rig is made, so that the choices are applied on top of the remembered prefix.
        writeFile(dir.path(), "[General]\nurlPrefix=" + prefix.toUtf8() + '\n');
        const CommandLine commandLine = CommandLine::parse(QStringList{"tapwarden"} + arguments);
        QCOMPARE(commandLine.error, QString());
        Rig rig(dir.path(), twoBoxes);
        applyStartChoices(commandLine.choices, *rig, rig.settings);
        // Compares the whole log, so a second flag, or one where none is due, fails as well.
        QCOMPARE(logMessages(*rig), line.isEmpty() ? QStringList() : QStringList{line});
        // Guards back(), which must not be called on an empty log.
        if (!line.isEmpty())
            QCOMPARE(rig->logEntries().back().type, LogEntryType::error);
    }

    // The built program: what goes where, and the exit status scripts see. Last, because once
    // QProcess has started a child, ThreadSanitizer takes this process for one forked while its
    // threads ran and ends it at the next thread it starts (the window's sound thread).
    void program_data() {
        QTest::addColumn<QStringList>("arguments");
        // 2 means that the command line itself is wrong or incomplete; 1 means that it is fine but
        // cannot be carried out now, for want of a display or of a running Tapwarden.
        QTest::addColumn<int>("exitCode");
        // An empty pattern stands for no output at all, since program() matches from the first
        // character to the last.
        QTest::addColumn<QString>("out"); // a pattern for all of standard output
        QTest::addColumn<QString>("err"); // a pattern for all of standard error

        // The version is escaped because its dots would otherwise match any character.
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << "tapwarden " + QRegularExpression::escape(TAPWARDEN_VERSION) +
                                        "\n"
                                 << QString();
        QTest::newRow("help") << QStringList{"--help"} << 0
                              << QStringLiteral("Usage: tapwarden \\[options\\]\n(.*\n)+")
                              << QString();
        QTest::newRow("-V") << QStringList{"-V"} << 0
                            << "tapwarden " + QRegularExpression::escape(TAPWARDEN_VERSION) + "\n"
                            << QString();
        // Every error is one line, and says where to look.
        const QString tryHelp = QRegularExpression::escape(" Try 'tapwarden --help'.") + "\n";
        // In the patterns from here on the full stop after the message is escaped by hand; the
        // hint that ends the line comes escaped in tryHelp.
        QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QString()
                                        << "tapwarden: Unknown option 'bogus'\\." + tryHelp;
        QTest::newRow("bad rate") << QStringList{"--baud", "12345"} << 2 << QString()
                                  << "tapwarden: --baud: '12345' is not one of " + allRates +
                                         "\\." + tryHelp;
        QTest::newRow("bad rate, headless")
            << QStringList{"--headless", "--baud", "1"} << 2 << QString()
            << "tapwarden: --baud: '1' is not one of " + allRates + "\\." + tryHelp;
        // The ".*" stands for the quoted form of the query, whose characters lie outside ASCII, so
        // the row does not depend on how they are encoded on standard error.
        QTest::newRow("a query in the prefix")
            << QStringList{"--url", "http://host/?team=a"} << 2 << QString()
            << "tapwarden: --url: 'http://host/\\?team=a' cannot be used: requests need a prefix "
               "that has no query .*\\." +
                   tryHelp;
        // Relies on the fresh settings folder that program() makes for each row: with a box
        // remembered there, the program would start and keep running.
        QTest::newRow("headless, no box known")
            << QStringList{"--headless"} << 2 << QString()
            << "tapwarden: --headless needs a box: none is remembered, so give --port PATH\\." +
                   tryHelp;
        // Started from a terminal without a display (over ssh): what to do instead.
        QTest::newRow("the window without a display")
            << QStringList() << 1 << QString()
            << QStringLiteral("tapwarden: there is no display to open the window on; run "
                              "'tapwarden --headless' to go without one\\.\n");
        // A desktop shortcut's command with no Tapwarden to take it.
        QTest::newRow("a command, none running")
            << QStringList{"--next-question"} << 1 << QString()
            << QStringLiteral("tapwarden: no Tapwarden is running for this user to take the "
                              "command; start it first \\(the window, or --headless\\)\\.\n");
        // What this machine has: each line a path, a tab and a description.
        QTest::newRow("list-ports") << QStringList{"--list-ports"} << 0
                                    << QStringLiteral("(/dev/[^\t\n]+\t[^\t\n]*\n)*") << QString();
    }
    void program() {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // New for each row, so no row sees settings left by another.
        QTemporaryDir config;
        QVERIFY(config.isValid());

        const ProgramRun run = runProgram(arguments, config.path());
        const QString transcript = "\n--- stdout\n" + run.out + "--- stderr\n" + run.err;
        // QVERIFY2 in place of QCOMPARE, so that a failure shows all the program printed and not
        // just two numbers.
        QVERIFY2(run.exitCode == exitCode,
                 qPrintable(QStringLiteral("exit status %1").arg(run.exitCode) + transcript));
        // anchoredPattern() makes the pattern cover the whole output; without it a match anywhere
        // would do, and an empty pattern would match everything.
        QVERIFY2(
            QRegularExpression(QRegularExpression::anchoredPattern(out)).match(run.out).hasMatch(),
            qPrintable(transcript));
        QVERIFY2(
            QRegularExpression(QRegularExpression::anchoredPattern(err)).match(run.err).hasMatch(),
            qPrintable(transcript));
        // Nothing of this is a choice, so nothing is saved.
        QVERIFY(!QFile::exists(Settings::filePathIn(config.path())));
        // The pattern fits any list, even an empty one, so the text is also compared with what the
        // same function finds from inside this process.
        if (arguments == QStringList{"--list-ports"})
            QCOMPARE(run.out, listPortsText());
    }
};

// Supplies main(), which makes the application object and then runs the slots. The .moc include
// below it is needed because a class with Q_OBJECT is defined in this .cpp and not in a header.
QTEST_MAIN(CommandLineTest)
#include "test_command_line.moc"

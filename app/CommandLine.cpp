/*
 * Turns the program's arguments into a CommandLine value and carries its choices into the manager
 * and the settings. One table of options feeds the parser, the help and optionNames(), so an
 * option added there reaches all three, though parse() must still act on it. parse() only checks
 * and records. applyStartChoices() then belongs before the manager's first port refresh and
 * keepChosenPort() after it, while startBox() names the box to connect to.
 */
#include "app/CommandLine.h"

#include "base/OutsideText.h"
#include "manager/SerialPortManager.h"
#include "manager/Settings.h"
#include "reactions/UrlPrefix.h"
#include "serial/PortDiscovery.h"

#include <QCommandLineParser>

namespace {

// One row of the table below. A `value` makes parse() register an option that takes an argument,
// and nullptr makes it a switch. The strings are read through QLatin1String, so they must stay
// within Latin-1.
struct Option {
    const char* name;
    const char* value; // the value's name in the help, or nullptr for a switch
    const char* help;
    const char* shortName = nullptr; // the usual one-letter form, if any
};

// Scripts rely on exactly these; nothing else is accepted.
const Option options[] = {
    {"help", nullptr, "Show this help and exit.", "h"},
    {"version", nullptr, "Print the version and exit.", "V"},
    {"list-ports", nullptr,
     "Print the serial ports, one a line: the path, a tab and its description; then exit."},
    {"port", "PATH", "Use the box at PATH."},
    {"baud", "N",
     "Read the box at N baud: 300, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200."},
    {"url", "PREFIX",
     "Report each press to PREFIX/api/v1/usbserial/ and the button; PREFIX is an http:// or "
     "https:// address."},
    {"no-sound", nullptr, "Play no sound for a press in this run."},
    {"sound", nullptr,
     "Play the sound for each press in this run, though the settings have it off."},
    {"no-api", nullptr, "Report no press to the server in this run."},
    {"api", nullptr, "Report each press in this run, though the settings have requests off."},
    {"connect", nullptr, "Connect at start."},
    {"next-question", nullptr,
     "Hand Next Question to this user's running Tapwarden (window or headless), and exit: 0 "
     "when it took it, 1 when none runs."},
    {"question", "N",
     "Set the question of this user's running Tapwarden to N (1 to 9999), and exit, as "
     "--next-question does."},
    {"headless", nullptr,
     "Run without a window: say where presses are reported and whether the sound plays, "
     "connect at start to --port or the remembered box, print every log line on standard "
     "output, and disconnect and exit on SIGINT, SIGTERM or SIGHUP."},
};

// How much of a prefix a line quotes: enough to recognise it, however long it is.
constexpr qsizetype quotedPrefixLength = 100;

// Gives "-h, --help" for an option with a short form and "--port PATH" for one with a value.
QString optionLabel(const Option& option) {
    QString label = QStringLiteral("--") + QLatin1String(option.name);
    if (option.shortName)
        label = u'-' + QLatin1String(option.shortName) + QStringLiteral(", ") + label;
    if (option.value)
        label += ' ' + QLatin1String(option.value);
    return label;
}

// `text` in lines of at most `width` characters, each after `indent` spaces but the first.
QString wrapped(const QString& text, int indent, int width) {
    QString out;
    int column = indent;
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        // The space before the word counts towards the width. With an indent of 18 and a width of
        // 79, a line holds 61 characters of text. A word too long for that is not broken: it gets
        // a line to itself and runs over.
        if (column > indent && column + 1 + word.size() > width) {
            out += '\n' + QString(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += int(word.size());
    }
    return out;
}

// Taken from the list that parse() checks against, so the error names exactly the rates accepted.
// The help of --baud spells them out by hand and must be changed along with that list.
QString baudRateList() {
    QStringList rates;
    for (const qint64 rate : SerialPortManager::baudRates())
        rates << QString::number(rate);
    return rates.join(QStringLiteral(", "));
}

} // namespace

QStringList CommandLine::optionNames() {
    QStringList names;
    for (const Option& option : options)
        names << QLatin1String(option.name);
    return names;
}

// Stops at the first thing wrong. The values are checked before the action is chosen, so "--help
// --baud 5" is an error and not a request for help. Choices read before a failure stay in the
// result, so a caller must look at `action` first.
CommandLine CommandLine::parse(const QStringList& arguments) {
    QCommandLineParser parser;
    // The one-letter forms stand alone, so "-port" can only mean "--port".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const Option& option : options) {
        QStringList names{QLatin1String(option.name)};
        if (option.shortName)
            names << QLatin1String(option.shortName);
        parser.addOption(option.value ? QCommandLineOption(names, QLatin1String(option.help),
                                                           QLatin1String(option.value))
                                      : QCommandLineOption(names, QLatin1String(option.help)));
    }

    CommandLine result;
    const auto fail = [&](const QString& error) {
        result.action = Action::error;
        // It quotes what was given, which may hold a line break.
        result.error = plainText(error);
        return result;
    };
    // Unlike process(), parse() only reports a failure and leaves it to the caller to print it and
    // exit.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument '%1'.")
                        .arg(parser.positionalArguments().constFirst()));

    StartChoices& c = result.choices;
    if (parser.isSet(QStringLiteral("port"))) {
        c.port = parser.value(QStringLiteral("port"));
        // "--port=" counts as set, with an empty value.
        if (c.port->isEmpty())
            return fail(QStringLiteral("--port needs a device path."));
    }
    if (parser.isSet(QStringLiteral("baud"))) {
        const QString text = parser.value(QStringLiteral("baud"));
        bool ok = false;
        const qint64 rate = text.toLongLong(&ok);
        // Text that is no number and a number outside the list fail alike: "fast" and "9601" get
        // the same message.
        if (!ok || !SerialPortManager::baudRates().contains(rate))
            return fail(QStringLiteral("--baud: '%1' is not one of %2.").arg(text, baudRateList()));
        c.baudRate = rate;
    }
    if (parser.isSet(QStringLiteral("url"))) {
        // The problem's wording has to complete the phrase "a prefix that ...", here and in
        // applyStartChoices().
        c.urlPrefix = parser.value(QStringLiteral("url"));
        // The window's check: a prefix it would warn about is no use here either.
        if (const QString problem = checkUrlPrefix(*c.urlPrefix).problem; !problem.isEmpty())
            return fail(QStringLiteral("--url: '%1' cannot be used: requests need a prefix that "
                                       "%2.")
                            .arg(plainText(*c.urlPrefix, quotedPrefixLength), problem));
    }
    // A switch and its opposite: either one, or neither.
    const auto onOff = [&](const char* on, const char* off, std::optional<bool>& choice) {
        const bool isOn = parser.isSet(QLatin1String(on));
        const bool isOff = parser.isSet(QLatin1String(off));
        if (isOn && isOff)
            return false;
        // With neither switch the choice stays empty, which applyStartChoices() takes as leaving
        // the present value alone; "--no-sound" makes it false, which is a choice of its own.
        if (isOn || isOff)
            choice = isOn;
        return true;
    };
    if (!onOff("sound", "no-sound", c.playSound))
        return fail(QStringLiteral("--sound and --no-sound cannot both be given."));
    if (!onOff("api", "no-api", c.makeApiRequest))
        return fail(QStringLiteral("--api and --no-api cannot both be given."));
    c.connect = parser.isSet(QStringLiteral("connect"));
    result.hasChoices = !parser.optionNames().isEmpty();

    // A command for the running Tapwarden stands alone: it starts nothing.
    const bool next = parser.isSet(QStringLiteral("next-question"));
    const bool question = parser.isSet(QStringLiteral("question"));
    if (next || question) {
        // The parser lists an option once for each time it is given, so "--question 4 --question
        // 5" is refused here too.
        if (parser.optionNames().size() != 1)
            return fail(QStringLiteral("--%1 cannot be given with other options.")
                            .arg(QLatin1String(next ? "next-question" : "question")));
        if (next) {
            result.command = "next-question";
        } else {
            const QString text = parser.value(QStringLiteral("question"));
            bool ok = false;
            const qulonglong number = text.toULongLong(&ok);
            // Comparing with the number written back admits only its plain form: "007" and "+7"
            // both read as 7 but are refused, while "7" becomes the command "question 7".
            if (!ok || number < 1 || number > SerialPortManager::maxQuestion ||
                text != QString::number(number))
                return fail(QStringLiteral("--question: '%1' is not a question number from 1 to "
                                           "%2.")
                                .arg(plainText(text, quotedPrefixLength),
                                     QString::number(SerialPortManager::maxQuestion)));
            result.command = "question " + QByteArray::number(number);
        }
        result.action = Action::sendCommand;
        return result;
    }

    // The order settles which action wins when several are given: help, then version, then the
    // port list, then headless. With none of them the action stays `window`.
    if (parser.isSet(QStringLiteral("help")))
        result.action = Action::help;
    else if (parser.isSet(QStringLiteral("version")))
        result.action = Action::version;
    else if (parser.isSet(QStringLiteral("list-ports")))
        result.action = Action::listPorts;
    else if (parser.isSet(QStringLiteral("headless")))
        result.action = Action::headless;
    return result;
}

QString CommandLine::helpText() {
    constexpr int column = 18;
    constexpr int width = 79;
    QString text = QStringLiteral(
        "Usage: tapwarden [options]\n"
        "Watches a USB serial buzzer box: logs every byte it sends but CR and LF, plays a\n"
        "sound for each press and reports it to the game server.\n"
        "\n"
        "Options:\n");
    for (const Option& option : options) {
        const QString label = QStringLiteral("  ") + optionLabel(option);
        // The label is padded to 17 characters and a space follows, so the help starts at column
        // 18, where wrapped() assumes it does. "  --next-question" takes up all 17; a longer label
        // would not be cut but would push its first line of help to the right.
        text += label.leftJustified(column - 1) + ' ' +
                wrapped(QLatin1String(option.help), column, width) + '\n';
    }
    // The path is built on a literal "~/.config", so the text is the same for every user and does
    // not show an expanded home directory.
    text += '\n' +
            wrapped(QStringLiteral("--port (once it has opened), --baud and --url are "
                                   "remembered for later runs, like a change in the window; "
                                   "--sound, --no-sound, --api, --no-api and --connect hold for "
                                   "this run only. Settings: ") +
                        Settings::filePathIn(QStringLiteral("~/.config")) +
                        QStringLiteral(" (under $XDG_CONFIG_HOME if it is set)."),
                    0, width) +
            '\n';
    return text;
}

QString CommandLine::versionText() {
    // The version macro must expand to a string literal, since it is joined to its neighbours at
    // compile time.
    return QStringLiteral("tapwarden " TAPWARDEN_VERSION "\n");
}

// The tab is written even when the description is empty, so a script can split each line at it.
// With no ports the text is empty.
QString listPortsText(const QString& sysfsRoot, const QString& devRoot) {
    QString text;
    for (const PortInfo& port : discovery::platformSerialPorts(sysfsRoot, devRoot))
        text += port.path + '\t' + port.description + '\n';
    return text;
}

// Choices that were not given leave the manager as it is. Remembered values must already be in the
// manager, because the prefix check at the end reads them from there. `settings` may be null, and
// then every choice goes straight to the manager.
void applyStartChoices(const StartChoices& choices, SerialPortManager& manager,
                       Settings* settings) {
    if (choices.port) {
        if (settings)
            settings->chooseBox(*choices.port);
        else
            manager.setSelectedPort(*choices.port);
    }
    if (choices.baudRate)
        manager.setSelectedBaudRate(*choices.baudRate);
    if (choices.urlPrefix)
        manager.setUrlPrefix(*choices.urlPrefix);
    // With settings, sound and requests use the calls for this run, because a change made directly
    // on the manager would be remembered like one in the window.
    if (choices.playSound) {
        if (settings)
            settings->playSoundForThisRun(*choices.playSound);
        else
            manager.setPlaySoundLocally(*choices.playSound);
    }
    if (choices.makeApiRequest) {
        if (settings)
            settings->makeApiRequestForThisRun(*choices.makeApiRequest);
        else
            manager.setMakeApiRequest(*choices.makeApiRequest);
    }

    // The command line's prefix was checked as it was read; one remembered may have been
    // written by hand, or by a version that took what this one does not. Said now, not press
    // by press.
    if (!settings || choices.urlPrefix || !manager.makeApiRequest())
        return;
    // This check has to come after --api and --no-api are applied: whether requests are on in this
    // run decides if the prefix matters.
    const QString& prefix = manager.urlPrefix();
    if (const QString problem = checkUrlPrefix(prefix).problem; !problem.isEmpty())
        manager.appendLog(QStringLiteral("The remembered URL prefix '%1' cannot be used: requests "
                                         "need a prefix that %2; set another with --url or in "
                                         "URL Prefix")
                              .arg(plainText(prefix, quotedPrefixLength), problem),
                          LogEntryType::error);
}

// Selects again what applyStartChoices() selected, as the refresh in between may have replaced it.
// The manager is told directly, the settings having had the choice already.
void keepChosenPort(const StartChoices& choices, SerialPortManager& manager) {
    if (choices.port)
        manager.setSelectedPort(*choices.port);
}

QString startBox(const StartChoices& choices, const Settings* settings) {
    if (choices.port)
        return *choices.port;
    // Without settings nothing is remembered, so only --port can name a box.
    return settings ? settings->rememberedBoxPath() : QString();
}

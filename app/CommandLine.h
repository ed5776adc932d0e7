#pragma once

#include "serial/PortDiscovery.h"

#include <QString>
#include <QStringList>

#include <optional>

class Settings;
class SerialPortManager;

// The choices given on the command line for this run. The port, the rate and the prefix are
// remembered like a change in the window; the sound and the requests (--sound, --no-sound,
// --api, --no-api) hold for this run alone.
struct StartChoices {
    std::optional<QString> port;
    std::optional<qint64> baudRate;
    std::optional<QString> urlPrefix;
    std::optional<bool> playSound;
    std::optional<bool> makeApiRequest;
    bool connect = false;
};

// What the command line asks for. Parsing needs no application object, so that the kind of
// application (with a window or without) can follow from it.
struct CommandLine {
    enum class Action { window, headless, help, version, listPorts, sendCommand, error };
    Action action = Action::window;
    StartChoices choices;
    QString error; // with Action::error: what is wrong, one line
    // With Action::sendCommand: the command for the running Tapwarden (CommandChannel), as
    // "next-question" or "question 4".
    QByteArray command;
    // Options given, besides those of the action: for a start that finds one running.
    bool hasChoices = false;

    // `arguments` as in main(), the program first.
    static CommandLine parse(const QStringList& arguments);
    // The long names of every option, without the dashes.
    static QStringList optionNames();
    static QString helpText();
    static QString versionText(); // "tapwarden " + the version, and a newline
};

// One line per serial port: its path, a tab and what the device says it is (empty for a
// built-in port), as --list-ports prints them. The roots are where the discovery looks.
QString listPortsText(const QString& sysfsRoot = discovery::defaultSysfsRoot,
                      const QString& devRoot = discovery::defaultDevRoot);

// Puts the choices into `manager` before its first refresh; `settings` (if any) saves those that
// are remembered as it saves a change in the window, and not the others. Logs a remembered
// prefix that requests cannot be built on, if they are on.
void applyStartChoices(const StartChoices& choices, SerialPortManager& manager, Settings* settings);
// After the first refresh: a port named on the command line stays selected even if the
// discovery does not list it (a refresh falls back on the first port listed).
void keepChosenPort(const StartChoices& choices, SerialPortManager& manager);
// The box to connect to at start: the one named on the command line, else the remembered one
// (even while the discovery does not list it, rather than the port a refresh fell back on);
// empty when there is neither.
QString startBox(const StartChoices& choices, const Settings* settings);

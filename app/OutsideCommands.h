#pragma once

#include "manager/CommandChannel.h"

#include <QByteArray>
#include <QString>

class QWidget;
class SerialPortManager;

// What the program does with the commands from outside (CommandChannel), on both sides.

// `tapwarden --next-question` and `--question N`: hands `command` to this user's running
// Tapwarden; the exit status, 0 when it took it, else 1 after one line on standard error.
int sendOutsideCommand(const QByteArray& command, const QString& folder);
// A start (of the window, or headless) that found another Tapwarden of this user running: the
// window brings the running one's window forward (0); anything else says what runs (1). Touches
// no box. `hasChoices`: options were given, which are not used.
int startFoundOneRunning(CommandChannel::Kind kind, bool hasChoices, const QString& folder);
// The commands of `channel` drive `manager`; "show" brings `window` forward (none: a headless
// run, which logs that it has none). Lines refused are logged as plain text.
void takeOutsideCommands(CommandChannel& channel, SerialPortManager& manager, QWidget* window);

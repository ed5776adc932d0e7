#pragma once

#include <QString>
#include <QStringView>

struct StartChoices;

// Runs without a window, for a machine with no display: connects to the box named by
// `choices` or remembered in `configDir`, prints every log line on standard output and keeps
// going (reconnecting like the window) until SIGINT or SIGTERM, which disconnect and end it.
// Presses are recorded in `recordDir`, as in the window. Needs a QCoreApplication and nothing
// more. Returns the exit status: 0 after a signal, 2 when no box is known.
int runHeadless(const StartChoices& choices, const QString& configDir, const QString& recordDir);

// A log message as one line of output: control characters (line breaks among them, which a
// server's answer may carry) are written as \xNN, so every line is one log line.
QString printableMessage(QStringView message);

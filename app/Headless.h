#pragma once

#include <QString>

struct StartChoices;

// Runs without a window, for a machine with no display: connects to the box named by
// `choices` or remembered in `configDir`, prints every log line on standard output and keeps
// going (reconnecting like the window) until SIGINT or SIGTERM, which disconnect and end it.
// Presses are recorded in `recordDir`, as in the window. Needs a QCoreApplication and nothing
// more. Returns the exit status: 0 after a signal, 2 when no box is known.
int runHeadless(const StartChoices& choices, const QString& configDir, const QString& recordDir);

#pragma once

#include <QString>

class CommandChannel;
struct StartChoices;

// Runs without a window, for a machine with no display: connects to the box named by
// `choices` or remembered in `configDir` (waiting for it, whatever keeps it from opening),
// prints every log line on standard output, timed, and keeps going (reconnecting like the
// window) until SIGINT, SIGTERM or SIGHUP, which disconnect and end it. Standard output that
// stops taking lines loses lines, and holds up nothing else. Presses are recorded in
// `recordDir`, as in the window. Takes the commands from outside of `channel`, if one was
// claimed for it. Needs a QCoreApplication and nothing more. Returns the exit status: 0 after
// a signal, 2 when no box is known.
int runHeadless(const StartChoices& choices, const QString& configDir, const QString& recordDir,
                CommandChannel* channel = nullptr);

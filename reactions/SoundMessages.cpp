/*
 * Hands sound messages to the caller's function, else to stdout.
 */
#include "reactions/SoundMessages.h"

#include <QByteArray>

#include <cstdio>

void writeSoundLine(const SoundSay& say, const QString& line) {
    if (say) {
        say(line);
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // A piped stdout is block-buffered: unflushed, the line would appear late.
    std::fflush(stdout);
}

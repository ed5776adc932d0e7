#pragma once

#include <QString>

#include <functional>

// What the sound tells, and where it goes: the player and its stream share these.

// Called on the sound thread with what is wrong with the audio output ("no audio output could be
// opened", "the audio output failed"), at most once, and never once the player's destructor has
// begun.
using SoundProblemReport = std::function<void(const QString& problem)>;
// Where the player's messages go, one line each, without its line end; on whichever thread has
// them, the sound thread among them. Empty: standard output.
using SoundSay = std::function<void(const QString& line)>;

// One of the player's messages, to `say`. The start-up messages go to standard output, never to
// the on-screen log, unless the caller takes them.
void writeSoundLine(const SoundSay& say, const QString& line);

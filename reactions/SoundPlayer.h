#pragma once

#include "reactions/SoundMessages.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

class SoundOutput;
struct WaveFormat;

// Starts the sound from any thread, for as long as its player exists; afterwards it does
// nothing. A press plays the sound from the read loop this way, without the main thread.
class SoundTrigger {
public:
    void play();

private:
    friend class SoundPlayer;
    std::mutex m_lock;
    SoundOutput* m_output = nullptr; // under m_lock; cleared before the output goes
};

// The one press sound: checked and loaded into memory once, then played for each press through
// one stream of the audio server (PulseAudio, or PipeWire's pulse server) kept for the player's
// life on a thread of its own. Between presses the stream is paused and empty, so a press costs
// one wake of that thread, the sound's write and the unpausing, sent together: the chime starts
// within a few milliseconds, and the thread sleeps until then. Made and destroyed on one
// thread; play() may be called from any, and trigger() plays it from anywhere for as long as the
// player exists.
class SoundPlayer {
public:
    using ProblemReport = SoundProblemReport;
    // Where the player's messages go (see create()).
    using Say = SoundSay;

    // Prepares a player for the WAV file at `location` (a file path or a ":/" resource path).
    // On failure says one line ("Sound file 08-fastest_player.wav not found in bundle", or
    // "Failed to load sound: " + what is wrong) and returns nullptr.
    static std::unique_ptr<SoundPlayer> create(const QString& location,
                                               ProblemReport reportProblem = {}, Say say = {});
    // Returns within about `shutdownGrace` even when the audio server has stopped answering.
    ~SoundPlayer();

    // Restarts the sound from its beginning and returns at once; playback runs in the audio
    // system. If no audio output can be opened, or it fails, says so once and tells the problem
    // report, and does nothing from then on. The output is looked for when the
    // player is made, so a machine without one is reported before the first press.
    void play();

    // play(), for a thread that cannot know how long the player lives.
    const std::shared_ptr<SoundTrigger>& trigger() const { return m_trigger; }

    // How long the destructor waits for the audio server to let go of the output.
    static constexpr int shutdownGraceMs = 500;
    // Sound threads that players had to leave behind, held by an audio server that stopped
    // answering. Thread-safe.
    static int threadsLeftRunning();

private:
    SoundPlayer(QByteArray samples, const WaveFormat& format, ProblemReport reportProblem, Say say);

    std::shared_ptr<SoundOutput> m_output; // its thread holds it too
    std::shared_ptr<SoundTrigger> m_trigger;
};

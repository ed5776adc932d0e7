#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

class QAudioFormat;
class QObject;
class QThread;
class SoundOutput;

// Starts the sound from any thread, for as long as its player exists; afterwards it does
// nothing. A press plays the sound from the read loop this way, without the main thread.
class SoundTrigger {
public:
    void play();

private:
    friend class SoundPlayer;
    std::mutex m_lock;
    QObject* m_output = nullptr; // under m_lock; cleared before the output goes
};

// The one press sound: checked and loaded into memory once, then rewound and played for each
// press through one audio output kept for the player's life, on a thread of its own. Made and
// destroyed on the main thread; trigger() plays it from anywhere.
class SoundPlayer {
public:
    // Prepares a player for the WAV file at `location` (a file path or a ":/" resource path).
    // On failure writes one line to standard output ("Sound file 08-fastest_player.wav not found
    // in bundle", or "Failed to load sound: " + what is wrong) and returns nullptr.
    static std::unique_ptr<SoundPlayer> create(const QString& location);
    ~SoundPlayer();

    // Restarts the sound from its beginning and returns at once; playback runs in the audio
    // system. If the audio output cannot be opened or fails, says so once on standard output and
    // does nothing from then on.
    void play();

    // The same, from any thread.
    const std::shared_ptr<SoundTrigger>& trigger() const { return m_trigger; }

private:
    SoundPlayer(QByteArray samples, const QAudioFormat& format);

    std::unique_ptr<QThread> m_thread;
    SoundOutput* m_output; // lives on m_thread
    std::shared_ptr<SoundTrigger> m_trigger;
};

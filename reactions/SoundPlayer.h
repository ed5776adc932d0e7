#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QAudioFormat;
class QThread;
class SoundOutput;

// The one press sound: checked and loaded into memory once, then rewound and played for each
// press through one audio output kept for the player's life, on a thread of its own. Used from
// the main thread only.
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

private:
    SoundPlayer(QByteArray samples, const QAudioFormat& format);

    std::unique_ptr<QThread> m_thread;
    SoundOutput* m_output; // lives on m_thread
};

#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class QAudioSink;
class QBuffer;
class QTimer;

// The one press sound: checked and loaded into memory once, then rewound and played for each
// press through one audio output kept for the player's life. Main thread only.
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
    SoundPlayer();
    void giveUp(const QString& why);

    // Declared in this order so that the output, which reads the buffer, goes first.
    QByteArray m_samples;
    std::unique_ptr<QBuffer> m_buffer;
    std::unique_ptr<QAudioSink> m_output;
    std::unique_ptr<QTimer> m_release;
    qsizetype m_bufferBytes = 0;
    bool m_failed = false;
};

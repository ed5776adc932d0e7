#pragma once

#include "reactions/SoundMessages.h"
#include "reactions/WavReader.h"

#include <QByteArray>
#include <QString>

#include <pulse/context.h>
#include <pulse/mainloop-api.h>
#include <pulse/stream.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

// The audio server's stream and what it plays, on the player's own thread, which runs
// libpulse's main loop and nothing else. Nothing here blocks: a server that stops answering
// holds no call, and the thread still ends when asked.
//
// The stream is made paused ("corked") and empty. A press from another thread only sets a flag
// and wakes the loop (an eventfd); the loop writes the whole sound where the server reads next
// and unpauses the stream, two messages sent together, and the server plays it. Once the sound
// is over the stream is paused and emptied again, so between presses the thread sleeps and the
// server has nothing to mix. A press during the sound restarts it:
// the server tells where it is reading, and from just past what it has already taken for its
// sink the rest of the playing sound is faded out over a few milliseconds and the sound follows
// from its start, so the cut does not click and nothing plays twice.
class SoundOutput {
public:
    SoundOutput(QByteArray samples, const WaveFormat& format, SoundProblemReport reportProblem,
                SoundSay say);
    ~SoundOutput();

    // Any thread: one write to the eventfd, no lock.
    void requestPlay();
    // From the player's thread, once: no problem is reported from now on, and the loop ends.
    void finish();

    // The sound thread's body.
    void run();

    // Waits up to `ms` for run() to have returned.
    bool waitUntilDone(int ms);

private:
    void wake();
    static void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self);
    void takeRequests();

    static void onContextState(pa_context* context, void* self);
    static void onStreamState(pa_stream* stream, void* self);

    void openStream();
    void prepare();
    void play();
    void restart();
    static void onTiming(pa_stream* stream, int success, void* self);
    static void onSoundOver(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);
    void expectEnd(qint64 bytesAhead);
    void giveUp(const QString& why);

    const QByteArray m_samples;
    const WaveFormat m_format;
    std::mutex m_reportLock; // guards m_reportProblem, which finish() clears
    SoundProblemReport m_reportProblem;
    const SoundSay m_say;
    const int m_wake;
    std::atomic<bool> m_playWanted{false};
    std::atomic<bool> m_quitWanted{false};

    // The loop's own, touched on the sound thread only.
    pa_mainloop_api* m_api = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    pa_time_event* m_overTimer = nullptr;
    bool m_ready = false;
    bool m_failed = false;
    bool m_playing = false;     // unpaused, the sound or its end playing
    bool m_askedWhere = false;  // a restart waits for the server's reading position
    qint64 m_lastWrite = 0;     // bytes of the latest write, which ends at the write index
    qint64 m_lastWriteLead = 0; // of those, the fade before the sound's start

    std::mutex m_doneLock;
    std::condition_variable m_doneSignal;
    bool m_done = false;
};

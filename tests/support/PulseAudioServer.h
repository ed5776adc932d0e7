#pragma once

#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

// A private PulseAudio daemon with one null sink ("nullsink"), so a test can hear what the
// program plays: everything played ends up in the sink's monitor, which record() returns.
//
// Construct it BEFORE the QCoreApplication/QGuiApplication (from main() or the test class's
// static initMain()): the constructor sets PULSE_SERVER in this process's environment, and the
// players read it when they connect. Typical use:
//
//     static std::unique_ptr<PulseAudioServer> pulse;  // lives until exit
//     static void initMain() { pulse = std::make_unique<PulseAudioServer>(); }
//     ...
//     if (!pulse->isRunning())
//         QSKIP(qPrintable(pulse->failure()));
//     const auto samples = pulse->record(1000ms, [&] { player->play(); });
//     QVERIFY(samples.size() > PulseAudioServer::rate / 2);  // the recording ran
//     QVERIFY(PulseAudioServer::rms(samples) > 100);         // and heard something
//
// Very short sounds can be partly lost in the monitor (the first milliseconds of each new
// stream are), so judge a recording by its energy, not by the duration of the sound in it.
class PulseAudioServer {
public:
    // Recordings are mono signed 16-bit at this rate.
    static constexpr int rate = 44100;

    // Starts the daemon in a fresh temporary directory, waits until its socket answers, and
    // starts recording the monitor (up to about 10 s in all). Never throws: on failure
    // isRunning() is false and failure() says why.
    PulseAudioServer();
    // Stops the recorder and the daemon, restores PULSE_SERVER, removes the directory.
    ~PulseAudioServer();
    PulseAudioServer(const PulseAudioServer&) = delete;
    PulseAudioServer& operator=(const PulseAudioServer&) = delete;

    bool isRunning() const { return m_running; }
    // Why it is not running, with the end of the daemon's log: a QSKIP reason.
    QString failure() const { return m_failure; }
    // The value given to PULSE_SERVER, "unix:DIR/native".
    QString address() const { return m_address; }

    // What the sink played during about `window`: calls `during` (if any) and then runs the
    // event loop for `window`, so that Qt's audio output keeps being fed. The samples start
    // just before `during` is called. Needs a QCoreApplication; main thread only.
    // Returns no samples, with a warning, if the server or its recorder is not running.
    std::vector<qint16> record(std::chrono::milliseconds window,
                               const std::function<void()>& during = {});

    // Stops the daemon (SIGSTOP), as a hung audio server: clients that connect or wait for an
    // answer wait for ever. resume() lets it go on; the destructor does so too.
    void pause();
    void resume();

    // Root mean square of the samples, in sample units (0 for pure silence or no samples).
    static double rms(std::span<const qint16> samples);

private:
    void startDaemon();
    void startRecorder();
    void readRecorder(int fd);
    QString logTail(const QString& name) const;

    QTemporaryDir m_dir;
    pid_t m_daemon = -1;
    pid_t m_recorder = -1;
    bool m_running = false;
    QString m_address;
    QString m_failure;
    QByteArray m_previousServer;
    bool m_hadPreviousServer = false;

    // parec runs for the server's whole life: a newly connected recorder of an idle null sink
    // can wait up to two seconds for its first data, too long to pay for every recording.
    // The reader thread drains it all the time and keeps what arrives while capturing.
    std::thread m_reader;
    std::mutex m_lock;
    bool m_capturing = false;
    bool m_recorderEnded = false;
    bool m_heardFromRecorder = false;
    std::vector<qint16> m_captured;
};

#include "reactions/SoundPlayer.h"

#include "reactions/SoundOutput.h"
#include "reactions/WavReader.h"

#include <QFileInfo>

#include <atomic>
#include <thread>
#include <utility>

namespace {

// Sound threads that ~SoundPlayer had to leave running.
std::atomic<int> leftRunning{0};

} // namespace

std::unique_ptr<SoundPlayer> SoundPlayer::create(const QString& location,
                                                 ProblemReport reportProblem, Say say) {
    if (!QFileInfo::exists(location)) {
        writeSoundLine(say, QStringLiteral("Sound file 08-fastest_player.wav not found in bundle"));
        return nullptr;
    }
    QByteArray samples;
    WaveFormat format;
    if (const QString problem = readWave(location, samples, format); !problem.isEmpty()) {
        writeSoundLine(say, QStringLiteral("Failed to load sound: ") + problem);
        return nullptr;
    }
    // The samples stay in memory, so a press costs no file access.
    return std::unique_ptr<SoundPlayer>(
        new SoundPlayer(std::move(samples), format, std::move(reportProblem), std::move(say)));
}

SoundPlayer::SoundPlayer(QByteArray samples, const WaveFormat& format, ProblemReport reportProblem,
                         Say say)
    : m_output(std::make_shared<SoundOutput>(std::move(samples), format, std::move(reportProblem),
                                             std::move(say))) {
    // Not waited for: an audio server that does not answer must not hold up the window. A press
    // before the stream is ready plays once it is.
    std::thread([output = m_output] { output->run(); }).detach();
    m_trigger = std::make_shared<SoundTrigger>();
    m_trigger->m_output = m_output.get();
}

SoundPlayer::~SoundPlayer() {
    {
        // No thread starts the sound from here on.
        std::lock_guard guard(m_trigger->m_lock);
        m_trigger->m_output = nullptr;
    }
    m_output->finish();
    // The loop never blocks on the server, so it ends at once; the thread holds the output for
    // as long as it runs.
    if (!m_output->waitUntilDone(shutdownGraceMs))
        ++leftRunning;
}

int SoundPlayer::threadsLeftRunning() {
    return leftRunning.load();
}

void SoundPlayer::play() {
    m_output->requestPlay();
}

void SoundTrigger::play() {
    std::lock_guard guard(m_lock);
    if (m_output)
        m_output->requestPlay();
}

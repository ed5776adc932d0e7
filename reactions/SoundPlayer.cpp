#include "reactions/SoundPlayer.h"

#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <cstdio>
#include <mutex>
#include <vector>

namespace {

// WAVE_FORMAT_PCM: plain integer samples, which go to the audio output as they are.
constexpr quint16 pcmFormat = 1;

// How much audio the output keeps queued: enough to ride out a busy main thread (which feeds
// it), short enough that a press is heard at once.
constexpr int outputBufferMs = 100;

// Sound threads left running by ~SoundPlayer. Never destroyed: a QThread destroyed while it
// runs ends the process.
std::mutex leftRunningLock;
std::vector<QThread*>& leftRunning = *new std::vector<QThread*>;

// The start-up messages go to standard output, never to the on-screen log, unless the caller
// takes them.
void writeLine(const SoundPlayer::Say& say, const QString& line) {
    if (say) {
        say(line);
        return;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

struct Wave {
    QAudioFormat format;
    qint64 dataOffset = 0;
    qint64 dataLength = 0; // whole frames only
};

// What keeps `file` from being a complete PCM WAV file that can be played, in plain words;
// empty if nothing does, and then `wave` describes it. Reads only the chunk headers.
QString inspectWave(QIODevice& file, Wave& wave) {
    const qint64 size = file.size();
    if (size == 0)
        return QStringLiteral("the file is empty");
    const QByteArray riff = file.read(12);
    if (riff.size() < 12 || !riff.startsWith("RIFF"))
        return QStringLiteral("the file is not a RIFF/WAVE file");
    if (riff.mid(8, 4) != "WAVE")
        return QStringLiteral("the file is a RIFF file but not a WAVE file");

    int frameBytes = 0;
    qint64 pos = 12;
    while (pos + 8 <= size) {
        if (!file.seek(pos))
            return QStringLiteral("the file cannot be read");
        const QByteArray header = file.read(8);
        if (header.size() < 8)
            return QStringLiteral("the file cannot be read");
        const QByteArray id = header.left(4);
        const qint64 length = qFromLittleEndian<quint32>(header.constData() + 4);
        const qint64 body = pos + 8;

        if (id == "fmt ") {
            if (length < 16 || body + length > size)
                return QStringLiteral("the format description is cut short");
            const QByteArray fmt = file.read(16);
            if (fmt.size() < 16)
                return QStringLiteral("the file cannot be read");
            const auto format = qFromLittleEndian<quint16>(fmt.constData());
            const auto channels = qFromLittleEndian<quint16>(fmt.constData() + 2);
            const auto rate = qFromLittleEndian<quint32>(fmt.constData() + 4);
            const auto bits = qFromLittleEndian<quint16>(fmt.constData() + 14);
            if (format != pcmFormat)
                return QStringLiteral("the audio is not in PCM format (format code %1)")
                    .arg(format);
            if (channels == 0 || rate == 0)
                return QStringLiteral("the format description names no channels or no rate");
            switch (bits) {
            case 8:
                wave.format.setSampleFormat(QAudioFormat::UInt8);
                break;
            case 16:
                wave.format.setSampleFormat(QAudioFormat::Int16);
                break;
            case 32:
                wave.format.setSampleFormat(QAudioFormat::Int32);
                break;
            default:
                return QStringLiteral("%1-bit samples are not supported").arg(bits);
            }
            wave.format.setChannelCount(channels);
            wave.format.setSampleRate(int(rate));
            frameBytes = channels * bits / 8;
        } else if (id == "data") {
            if (frameBytes == 0)
                return QStringLiteral("the audio data comes before its format description");
            if (body + length > size)
                return QStringLiteral("the audio data is cut short");
            wave.dataOffset = body;
            wave.dataLength = length - length % frameBytes;
            if (wave.dataLength == 0)
                return QStringLiteral("the file holds no audio data");
            return {};
        }
        // Chunks are padded to an even length.
        pos = body + length + (length & 1);
    }
    if (frameBytes == 0)
        return QStringLiteral("the file has no format description");
    return QStringLiteral("the file holds no audio data");
}

} // namespace

std::unique_ptr<SoundPlayer> SoundPlayer::create(const QString& location,
                                                 ProblemReport reportProblem, Say say) {
    if (!QFileInfo::exists(location)) {
        writeLine(say, QStringLiteral("Sound file 08-fastest_player.wav not found in bundle"));
        return nullptr;
    }
    QFile file(location);
    Wave wave;
    QString problem;
    if (!file.open(QIODevice::ReadOnly)) {
        problem = QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
    } else {
        problem = inspectWave(file, wave);
        if (problem.isEmpty() && !file.seek(wave.dataOffset))
            problem = QStringLiteral("the file cannot be read");
    }
    QByteArray samples;
    if (problem.isEmpty()) {
        samples = file.read(wave.dataLength);
        if (samples.size() != wave.dataLength)
            problem = QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
    }
    if (!problem.isEmpty()) {
        writeLine(say, QStringLiteral("Failed to load sound: ") + problem);
        return nullptr;
    }

    // The samples stay in memory, so a press costs no file access, and one output plays them
    // for every press. Not QSoundEffect: in Qt 6.4 it offers no control of the output buffer,
    // and its sound breaks up after a few plays (see SoundOutput::play()).
    return std::unique_ptr<SoundPlayer>(
        new SoundPlayer(std::move(samples), wave.format, std::move(reportProblem), std::move(say)));
}

// The audio output and what it plays, on the player's own thread: opening a stream takes a
// round trip to the audio server, and a press must not wait for that.
class SoundOutput : public QObject {
    Q_OBJECT
public:
    SoundOutput(QByteArray samples, const QAudioFormat& format,
                SoundPlayer::ProblemReport reportProblem, SoundPlayer::Say say)
        : m_samples(std::move(samples)), m_format(format),
          m_reportProblem(std::move(reportProblem)), m_say(std::move(say)) {}
    // The player's last call, from the thread that made it: no problem is reported from now on,
    // and the output closes, goes and ends its thread. What that thread did to the output comes
    // before the deletion on the output's thread through the lock, which ThreadSanitizer sees
    // (unlike Qt's event queue).
    void finish() {
        const std::lock_guard lock(m_lock);
        m_reportProblem = nullptr;
        QMetaObject::invokeMethod(this, "shutDown", Qt::QueuedConnection);
    }

    // From any thread, before the player goes; under the lock for the same reason as finish().
    void requestPlay() {
        const std::lock_guard lock(m_lock);
        QMetaObject::invokeMethod(this, "play", Qt::QueuedConnection);
    }

    Q_INVOKABLE void shutDown() {
        { const std::lock_guard lock(m_lock); } // once finish() has let go
        close();
        deleteLater(); // done when the thread finishes
        QThread::currentThread()->quit();
    }

    // Runs on the player's thread while it still runs its events: the audio system tears the
    // stream down through them. The output reads the buffer until it is gone, so it goes first
    // (children would go in the order they were made).
    void close() {
        m_release->stop();
        delete m_output;
        m_output = nullptr;
    }

    // Runs on the player's thread, so that the output and its timer belong to it.
    Q_INVOKABLE void open() {
        m_buffer = new QBuffer(&m_samples, this);
        m_buffer->open(QIODevice::ReadOnly);
        // Asked once the player's thread runs: with an audio server that does not answer, this is
        // where it would wait.
        if (QMediaDevices::defaultAudioOutput().isNull())
            giveUp(QStringLiteral("no audio output could be opened"));
        m_output = new QAudioSink(m_format, this);
        m_bufferBytes = m_format.bytesForDuration(qint64(outputBufferMs) * 1000);

        // Once everything is handed over, the output goes idle while its buffer still plays;
        // stopping it then would cut off the end of the sound. The stream is released a little
        // later, so that an idle application keeps no audio stream open.
        m_release = new QTimer(this);
        m_release->setSingleShot(true);
        m_release->setInterval(2 * outputBufferMs);
        connect(m_release, &QTimer::timeout, this, [this] {
            if (m_output->state() == QAudio::IdleState)
                m_output->stop();
        });
        connect(m_output, &QAudioSink::stateChanged, this, [this](QAudio::State s) {
            if (s == QAudio::IdleState && m_buffer->atEnd())
                m_release->start();
            else if (s == QAudio::StoppedState && m_output->error() == QAudio::FatalError)
                giveUp(QStringLiteral("the audio output failed"));
        });
    }

    Q_INVOKABLE void play() {
        if (m_failed)
            return;
        m_release->stop();
        // Rewound, not restarted alongside: a press during playback starts the sound again
        // from its beginning, and nothing overlaps or queues.
        m_output->stop();
        m_buffer->seek(0);
        // Qt 6.4 asks PulseAudio for the buffer it was granted last time, and the server grants
        // a quarter less on every new stream; left alone, the sound breaks up after about six
        // plays.
        m_output->setBufferSize(m_bufferBytes);
        m_output->start(m_buffer);
        if (m_output->error() == QAudio::OpenError)
            giveUp(QStringLiteral("no audio output could be opened"));
    }

private:
    void giveUp(const QString& why) {
        if (m_failed)
            return;
        m_failed = true;
        writeLine(m_say, QStringLiteral("Failed to load sound: ") + why);
        const std::lock_guard lock(m_lock);
        if (m_reportProblem)
            m_reportProblem(why);
    }

    QByteArray m_samples;
    QAudioFormat m_format;
    QBuffer* m_buffer = nullptr;
    QAudioSink* m_output = nullptr;
    QTimer* m_release = nullptr;
    qsizetype m_bufferBytes = 0;
    bool m_failed = false;
    // Taken by every call from another thread and by shutDown(), so that ThreadSanitizer sees
    // them come before the deletion; also guards m_reportProblem.
    std::mutex m_lock;
    SoundPlayer::ProblemReport m_reportProblem;
    const SoundPlayer::Say m_say;
};

SoundPlayer::SoundPlayer(QByteArray samples, const QAudioFormat& format,
                         ProblemReport reportProblem, Say say)
    : m_thread(std::make_unique<QThread>()),
      m_output(
          new SoundOutput(std::move(samples), format, std::move(reportProblem), std::move(say))) {
    m_thread->setObjectName(QStringLiteral("tapwarden-sound"));
    m_output->moveToThread(m_thread.get());
    m_thread->start();
    // Not waited for: an audio server that does not answer must not hold up the window. Plays
    // queue up behind it.
    QMetaObject::invokeMethod(m_output, "open", Qt::QueuedConnection);
    m_trigger = std::make_shared<SoundTrigger>();
    m_trigger->m_output = m_output;
}

SoundPlayer::~SoundPlayer() {
    {
        // No thread starts the sound from here on.
        std::lock_guard guard(m_trigger->m_lock);
        m_trigger->m_output = nullptr;
    }
    // The output goes on its own thread, which never waits for this one.
    m_output->finish();
    if (m_thread->wait(QDeadlineTimer(shutdownGraceMs)))
        return;
    // A call into the audio server holds the sound thread: the server has stopped answering.
    // Waiting for it would hang the quit. The thread is left to finish if the server ever
    // answers, or to end with the process; it stays reachable, since a QThread destroyed while
    // running ends the process.
    const std::lock_guard lock(leftRunningLock);
    leftRunning.push_back(m_thread.release());
}

int SoundPlayer::threadsLeftRunning() {
    const std::lock_guard lock(leftRunningLock);
    return int(leftRunning.size());
}

void SoundPlayer::play() {
    m_output->requestPlay();
}

void SoundTrigger::play() {
    std::lock_guard guard(m_lock);
    if (m_output)
        m_output->requestPlay();
}

#include "SoundPlayer.moc"

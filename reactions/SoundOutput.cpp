#include "reactions/SoundOutput.h"

#include <QtEndian>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// What a restart leaves beyond the server's own figures (its reading position, its sink's
// latency, the way there) for this thread to write it.
constexpr int restartMarginUs = 1000;
// The latency asked of the server.
constexpr int targetLatencyMs = 10;
// The fade of the cut-off sound.
constexpr int fadeMs = 3;
// After the sound's last sample is written ahead, how long until the stream is paused again:
// the sound itself and the server's own latency.
constexpr int overMarginMs = 200;

// Sample `i` of `data` as a number in [-1, 1], and back.
double sampleAt(const char* data, pa_sample_format_t format, qsizetype i) {
    switch (format) {
    case PA_SAMPLE_U8:
        return (double(quint8(data[i])) - 128.0) / 128.0;
    case PA_SAMPLE_S32LE:
        return double(qFromLittleEndian<qint32>(data + 4 * i)) / 2147483648.0;
    default:
        return double(qFromLittleEndian<qint16>(data + 2 * i)) / 32768.0;
    }
}

void setSample(char* data, pa_sample_format_t format, qsizetype i, double value) {
    switch (format) {
    case PA_SAMPLE_U8:
        data[i] = char(quint8(std::clamp(value * 128.0 + 128.0, 0.0, 255.0)));
        break;
    case PA_SAMPLE_S32LE:
        qToLittleEndian<qint32>(
            qint32(std::clamp(value * 2147483648.0, -2147483648.0, 2147483647.0)), data + 4 * i);
        break;
    default:
        qToLittleEndian<qint16>(qint16(std::clamp(value * 32768.0, -32768.0, 32767.0)),
                                data + 2 * i);
        break;
    }
}

} // namespace

SoundOutput::SoundOutput(QByteArray samples, const WaveFormat& format,
                         SoundProblemReport reportProblem, SoundSay say)
    : m_samples(std::move(samples)), m_format(format), m_reportProblem(std::move(reportProblem)),
      m_say(std::move(say)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SoundOutput::~SoundOutput() {
    if (m_wake >= 0)
        ::close(m_wake);
}

void SoundOutput::requestPlay() {
    m_playWanted.store(true, std::memory_order_release);
    wake();
}

void SoundOutput::finish() {
    {
        const std::lock_guard lock(m_reportLock);
        m_reportProblem = nullptr;
    }
    m_quitWanted.store(true, std::memory_order_release);
    wake();
}

bool SoundOutput::waitUntilDone(int ms) {
    std::unique_lock lock(m_doneLock);
    return m_doneSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_done; });
}

void SoundOutput::wake() {
    const uint64_t one = 1;
    if (m_wake >= 0)
        (void)!::write(m_wake, &one, sizeof one);
}

void SoundOutput::onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
    static_cast<SoundOutput*>(self)->takeRequests();
}

void SoundOutput::takeRequests() {
    if (m_quitWanted.load(std::memory_order_acquire)) {
        m_api->quit(m_api, 0);
        return;
    }
    // A press while the stream is being made waits for it.
    if (m_ready && m_playWanted.exchange(false, std::memory_order_acq_rel))
        play();
}

void SoundOutput::onContextState(pa_context* context, void* self) {
    auto* output = static_cast<SoundOutput*>(self);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
        output->openStream();
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        output->giveUp(output->m_stream ? QStringLiteral("the audio output failed")
                                        : QStringLiteral("no audio output could be opened"));
        break;
    default:
        break;
    }
}

void SoundOutput::onStreamState(pa_stream* stream, void* self) {
    auto* output = static_cast<SoundOutput*>(self);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
        output->m_ready = true;
        // A press that came while the stream was being made.
        output->takeRequests();
        break;
    case PA_STREAM_FAILED:
        output->giveUp(output->m_ready ? QStringLiteral("the audio output failed")
                                       : QStringLiteral("no audio output could be opened"));
        break;
    default:
        break;
    }
}

void SoundOutput::run() {
    pthread_setname_np(pthread_self(), "tapwarden-sound");
    pa_mainloop* loop = pa_mainloop_new();
    m_api = pa_mainloop_get_api(loop);
    pa_io_event* wakeEvent =
        m_wake >= 0 ? m_api->io_new(m_api, m_wake, PA_IO_EVENT_INPUT, &onWake, this) : nullptr;
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Tapwarden");
    pa_proplist_sets(properties, PA_PROP_APPLICATION_ID, "io.github.tapwarden.Tapwarden");
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "event");
    m_context = pa_context_new_with_proplist(m_api, "Tapwarden", properties);
    pa_proplist_free(properties);
    if (!wakeEvent || !m_context) {
        giveUp(QStringLiteral("no audio output could be opened"));
    } else {
        pa_context_set_state_callback(m_context, &onContextState, this);
        // No server started on our behalf: one that is not there is reported at once.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            giveUp(QStringLiteral("no audio output could be opened"));
    }
    // Until finish(); a failure only stops the sound, not the loop, so that presses are
    // taken and dropped quietly.
    int status = 0;
    if (!m_quitWanted.load(std::memory_order_acquire))
        pa_mainloop_run(loop, &status);

    if (m_overTimer)
        m_api->time_free(m_overTimer);
    if (m_stream) {
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
    if (m_context) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (wakeEvent)
        m_api->io_free(wakeEvent);
    pa_mainloop_free(loop);
    const std::lock_guard lock(m_doneLock);
    m_done = true;
    m_doneSignal.notify_all();
}

void SoundOutput::openStream() {
    const pa_sample_spec spec{m_format.sample, uint32_t(m_format.rate), uint8_t(m_format.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    m_stream = pa_stream_new(m_context, "Press", &spec, &map);
    if (!m_stream) {
        giveUp(QStringLiteral("no audio output could be opened"));
        return;
    }
    pa_stream_set_state_callback(m_stream, &onStreamState, this);
    // Room for the whole sound and a restart's fade ahead of it, so that nothing ever has to
    // be fed while it plays (no underrun, whatever the machine does meanwhile). No prebuffering:
    // unpaused, it plays what it has at once.
    const auto room = uint32_t(m_samples.size() + pa_usec_to_bytes(1000 * 1000, &spec));
    // A small target asks the server for a short latency: it mixes what the stream holds a few
    // milliseconds ahead, not the whole sound at once.
    pa_buffer_attr buffer;
    buffer.maxlength = room;
    buffer.tlength = uint32_t(pa_usec_to_bytes(targetLatencyMs * 1000, &spec));
    buffer.prebuf = 0;
    buffer.minreq = uint32_t(-1);
    buffer.fragsize = uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(m_stream, nullptr, &buffer, flags, nullptr, nullptr) < 0)
        giveUp(QStringLiteral("no audio output could be opened"));
}

// The sound where the server reads next.
void SoundOutput::prepare() {
    pa_stream_write(m_stream, m_samples.constData(), size_t(m_samples.size()), nullptr, 0,
                    PA_SEEK_RELATIVE_ON_READ);
    m_lastWrite = m_samples.size();
    m_lastWriteLead = 0;
}

void SoundOutput::play() {
    if (m_failed || !m_ready)
        return;
    if (!m_playing) {
        // The sound where the server reads next, then unpaused: two messages, sent together.
        prepare();
        pa_operation* op = pa_stream_cork(m_stream, 0, nullptr, nullptr);
        if (op)
            pa_operation_unref(op);
        m_playing = true;
        expectEnd(m_samples.size());
        return;
    }
    // Rewound, not played alongside: first where the server is.
    if (m_askedWhere)
        return; // the restart on its way serves this press too
    pa_operation* op = pa_stream_update_timing_info(m_stream, &onTiming, this);
    if (!op) {
        restart();
        return;
    }
    m_askedWhere = true;
    pa_operation_unref(op);
}

void SoundOutput::onTiming(pa_stream*, int, void* self) {
    auto* output = static_cast<SoundOutput*>(self);
    output->m_askedWhere = false;
    if (!output->m_failed && output->m_playing)
        output->restart();
}

void SoundOutput::restart() {
    const int frame = m_format.frameBytes();
    const pa_timing_info* timing = pa_stream_get_timing_info(m_stream);
    if (!timing || timing->read_index_corrupt || timing->write_index_corrupt) {
        // Where the server is is not known: from where it reads, cut without a fade.
        pa_stream_write(m_stream, m_samples.constData(), size_t(m_samples.size()), nullptr, 0,
                        PA_SEEK_RELATIVE_ON_READ);
        m_lastWrite = m_samples.size();
        m_lastWriteLead = 0;
        expectEnd(m_samples.size());
        return;
    }
    const qint64 bytesPerSecond = qint64(m_format.rate) * frame;
    // The server has read the stream up to read_index into the sink, which plays it out over
    // the sink's latency; before this write arrives it may read one more of the sink's blocks
    // (as long as that latency). The restart goes just past that: sooner cannot be heard, later
    // only waits.
    const pa_usec_t ahead =
        timing->configured_sink_usec + timing->transport_usec + pa_usec_t(restartMarginUs);
    const qint64 soundStart = timing->write_index - m_lastWrite + m_lastWriteLead;
    qint64 splice = timing->read_index + qint64(ahead) * bytesPerSecond / 1000000;
    splice += (frame - (splice - soundStart) % frame) % frame;
    const qint64 into = splice - soundStart; // how far the playing sound will be by then

    // The rest of the playing sound from the splice on, faded out over a few milliseconds so
    // that the cut does not click, then the sound from its start.
    QByteArray block;
    if (into >= 0 && into < m_samples.size()) {
        const qint64 fade = std::min<qint64>(qint64(fadeMs) * bytesPerSecond / 1000 / frame * frame,
                                             m_samples.size() - into);
        block = m_samples.mid(into, fade);
        const qsizetype frames = block.size() / frame;
        for (qsizetype f = 0; f < frames; ++f) {
            const double gain = 1.0 - double(f + 1) / double(frames + 1);
            for (int c = 0; c < m_format.channels; ++c) {
                const qsizetype i = f * m_format.channels + c;
                setSample(block.data(), m_format.sample, i,
                          gain * sampleAt(block.constData(), m_format.sample, i));
            }
        }
    }
    m_lastWriteLead = block.size();
    block += m_samples;
    m_lastWrite = block.size();
    pa_stream_write(m_stream, block.constData(), size_t(block.size()), nullptr, splice,
                    PA_SEEK_ABSOLUTE);
    expectEnd(block.size() + qint64(ahead) * bytesPerSecond / 1000000);
}

void SoundOutput::expectEnd(qint64 bytesAhead) {
    const qint64 bytesPerSecond = qint64(m_format.rate) * m_format.frameBytes();
    const pa_usec_t wait = pa_usec_t(bytesAhead * 1000000 / bytesPerSecond + overMarginMs * 1000);
    if (m_overTimer)
        pa_context_rttime_restart(m_context, m_overTimer, pa_rtclock_now() + wait);
    else
        m_overTimer = pa_context_rttime_new(m_context, pa_rtclock_now() + wait, &onSoundOver, this);
}

void SoundOutput::onSoundOver(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* output = static_cast<SoundOutput*>(self);
    if (output->m_failed || !output->m_playing)
        return;
    if (output->m_askedWhere) {
        output->expectEnd(0); // a restart is on its way
        return;
    }
    // Paused and empty until the next press.
    for (pa_operation* op : {pa_stream_cork(output->m_stream, 1, nullptr, nullptr),
                             pa_stream_flush(output->m_stream, nullptr, nullptr)})
        if (op)
            pa_operation_unref(op);
    output->m_playing = false;
}

void SoundOutput::giveUp(const QString& why) {
    if (m_failed)
        return;
    m_failed = true;
    writeSoundLine(m_say, QStringLiteral("Failed to load sound: ") + why);
    const std::lock_guard lock(m_reportLock);
    if (m_reportProblem)
        m_reportProblem(why);
}

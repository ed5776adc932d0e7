// The press sound's onset: from the byte's write on the device to the chime's first samples in a
// private audio server's null sink, for Tapwarden (the whole path: read loop, sound thread,
// server) and for the floor, a minimal player of the same sample on the same server in the same
// run (a thread blocked in read() on another device that, for each byte, writes the sound and
// unpauses a stream). The two are pressed in turn. A recorder of 2 ms fragments on the sink's
// monitor stamps what it hears. Also: a press during the chime (how soon the chime starts
// again), presses 30 ms apart (gaps, clicks, the last chime whole) and the sound thread's
// processor time between presses.
//
// The server is PulseAudio, or with --pipewire a private PipeWire with its pulse server (see
// support/PipeWireServer.h); the first argument, if any, is the number of presses of each.
#include "manager/SerialPortManager.h"
#include "support/PipeWireServer.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QtEndian>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rate = 44100;
constexpr qint64 nsPerSecond = 1'000'000'000;

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

template <typename F> bool waitFor(F condition, int ms = 5000) {
    for (int i = 0; i < ms / 10 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

// A connection of its own to the audio server, on a threaded main loop, with one stream: what
// the recorder and the floor are both built on.
class PulseClient {
protected:
    template <typename F> auto locked(F f) {
        pa_threaded_mainloop_lock(m_loop);
        const auto result = f();
        pa_threaded_mainloop_unlock(m_loop);
        return result;
    }
    PulseClient(const QByteArray& server, const char* name) {
        m_loop = pa_threaded_mainloop_new();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), name);
        pa_context_connect(m_context, server.constData(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(m_loop);
        waitFor([&] {
            return locked([&] { return pa_context_get_state(m_context); }) == PA_CONTEXT_READY;
        });
    }
    ~PulseClient() { close(); }
    // Stops the loop's callbacks; a subclass calls it first, while what they touch is still there.
    void close() {
        if (!m_loop)
            return;
        pa_threaded_mainloop_stop(m_loop);
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
};

// Records the null sink's monitor in 2 ms fragments, noting when each arrives.
//
// The sink renders its audio in chunks (the recorder's fragment becomes its latency, hence the
// chunk's length), each when it starts to play, so a chunk's first sample is played when the
// chunk is rendered; the monitor gets it at once. The server sends the monitor's audio on in
// packets of one fragment, which need not line up with the chunks: a packet brings the tail of
// one chunk and the head of the next, each a piece of its own (one peek each), and goes out as
// soon as it is full, when its last chunk is rendered. So every piece but the first of a packet
// starts a chunk, and its first sample was played by the time the packet arrived: sample i of
// the recording at that arrival plus (i - that sample)/rate at the latest. Every delay on the
// way (the server's, this thread's wake-up) only makes an arrival later, and the least of those
// bounds over the chunks just before a sample is its time. So no sample is ever placed before
// it was played: a chime never seems to start before its byte was written. Only chunks before
// the sample count: when a stream starts, the sink takes back what it had rendered ahead and
// renders it again, and the monitor, which cannot take back what it sent, sends both, so the
// samples after that point are played later than their count says; a bound from after it
// would place the samples before it too early. Nor would one offset for the whole run do: the
// sink's clock and this one drift apart by a few milliseconds a minute.
class Recorder : PulseClient {
public:
    // `wholePackets`: the server sends each chunk in a packet of its own, as PipeWire's does
    // (one per cycle of its graph), so every fragment starts a chunk.
    Recorder(const QByteArray& server, bool wholePackets)
        : PulseClient(server, "bench recorder"), m_wholePackets(wholePackets) {
        pa_threaded_mainloop_lock(m_loop);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
        m_stream = pa_stream_new(m_context, "bench record", &spec, nullptr);
        pa_stream_set_read_callback(m_stream, &onRead, this);
        pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1),
                            uint32_t(pa_usec_to_bytes(2000, &spec))};
        pa_stream_connect_record(m_stream, "nullsink.monitor", &attr, PA_STREAM_ADJUST_LATENCY);
        pa_threaded_mainloop_unlock(m_loop);
        waitFor([&] { return samples() > rate / 2; });
    }
    ~Recorder() { close(); }
    qint64 samples() {
        const std::lock_guard lock(m_lock);
        return qint64(m_samples.size());
    }
    // The sink's chunk, in samples: most often, from one chunk's start to the next.
    qint64 chunk() {
        const std::lock_guard lock(m_lock);
        std::vector<qint64> lengths;
        for (size_t k = 1; k < m_chunks.size(); ++k)
            lengths.push_back(m_chunks[k].start - m_chunks[k - 1].start);
        if (lengths.empty())
            return 0;
        std::nth_element(lengths.begin(), lengths.begin() + qsizetype(lengths.size() / 2),
                         lengths.end());
        return lengths[lengths.size() / 2];
    }
    // When sample `i` was played (at the latest).
    qint64 timeOf(qint64 i) {
        const std::lock_guard lock(m_lock);
        return timeOfLocked(i);
    }
    // The sample played at `ns`.
    qint64 indexAt(qint64 ns) {
        const std::lock_guard lock(m_lock);
        if (m_chunks.empty())
            return 0;
        const Chunk& first = m_chunks.front();
        qint64 i = first.start + (ns - first.arrival) * rate / nsPerSecond;
        for (int step = 0; step < 4; ++step)
            i += (ns - timeOfLocked(i)) * rate / nsPerSecond;
        return std::clamp<qint64>(i, 0, qint64(m_samples.size()));
    }
    // The first sample from `fromNs` on as loud as `threshold`; -1 if none before `toNs`.
    qint64 onsetAfter(qint64 fromNs, qint64 toNs, int threshold) {
        const qint64 first = indexAt(fromNs), last = indexAt(toNs);
        const std::lock_guard lock(m_lock);
        for (qint64 i = first; i < last; ++i)
            if (std::abs(int(m_samples[size_t(i)])) >= threshold)
                return i;
        return -1;
    }
    std::vector<qint16> between(qint64 first, qint64 last) {
        const std::lock_guard lock(m_lock);
        first = std::clamp<qint64>(first, 0, qint64(m_samples.size()));
        last = std::clamp<qint64>(last, first, qint64(m_samples.size()));
        return std::vector<qint16>(m_samples.begin() + first, m_samples.begin() + last);
    }

private:
    struct Chunk {
        qint64 start; // its first sample in the recording
        qint64 arrival;
    };
    // The chunks whose bounds count for a sample: those that start in the last this many
    // samples up to it.
    static constexpr qint64 around = rate / 20;

    qint64 timeOfLocked(qint64 i) const {
        auto from = std::lower_bound(m_chunks.begin(), m_chunks.end(), i - around,
                                     [](const Chunk& c, qint64 at) { return c.start < at; });
        if ((from == m_chunks.end() || from->start > i) && from != m_chunks.begin())
            --from; // none that close: the nearest before
        qint64 best = std::numeric_limits<qint64>::max();
        for (auto c = from; c != m_chunks.end() && (c == from || c->start <= i); ++c)
            best = std::min(best, c->arrival + (i - c->start) * nsPerSecond / rate);
        return best;
    }
    static void onRead(pa_stream* stream, size_t, void* self) {
        auto* r = static_cast<Recorder*>(self);
        const qint64 at = nowNs();
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
            if (bytes == 0)
                break;
            const std::lock_guard lock(r->m_lock);
            const auto start = qint64(r->m_samples.size());
            // A piece that follows another of its packet (they arrive within a fraction of a
            // millisecond) starts a chunk.
            if (r->m_wholePackets || at - r->m_lastArrival < 200'000)
                r->m_chunks.push_back({start, at});
            r->m_lastArrival = at;
            const size_t n = bytes / 2;
            for (size_t i = 0; i < n; ++i)
                r->m_samples.push_back(
                    data ? qFromLittleEndian<qint16>(static_cast<const char*>(data) + 2 * i) : 0);
            pa_stream_drop(stream);
        }
    }

    std::mutex m_lock;
    std::vector<qint16> m_samples;
    std::vector<Chunk> m_chunks; // in order
    qint64 m_lastArrival = 0;
    const bool m_wholePackets;
};

// The floor: a thread in read() on its own device writes the sound and unpauses a stream.
class FloorPlayer : PulseClient {
public:
    FloorPlayer(const QByteArray& server, QByteArray sound)
        : PulseClient(server, "bench floor"), m_sound(std::move(sound)) {
        pa_threaded_mainloop_lock(m_loop);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
        m_stream = pa_stream_new(m_context, "bench floor", &spec, nullptr);
        const auto room = uint32_t(m_sound.size() + rate * 2);
        pa_buffer_attr attr{room, uint32_t(pa_usec_to_bytes(10000, &spec)), 0, uint32_t(-1),
                            uint32_t(-1)};
        pa_stream_connect_playback(
            m_stream, nullptr, &attr,
            pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY), nullptr, nullptr);
        pa_threaded_mainloop_unlock(m_loop);
        waitFor([&] {
            return locked([&] { return pa_stream_get_state(m_stream); }) == PA_STREAM_READY;
        });
        m_reader = std::thread([this] { readLoop(); });
    }
    ~FloorPlayer() {
        m_stop = true;
        m_device.write("q");
        m_reader.join();
        close();
    }
    PtyDevice& device() { return m_device; }
    // Paused again and emptied, once the sound is over.
    void rest() {
        locked([&] {
            pa_operation_unref(pa_stream_cork(m_stream, 1, nullptr, nullptr));
            pa_operation_unref(pa_stream_flush(m_stream, nullptr, nullptr));
            return 0;
        });
    }

private:
    void readLoop() {
        const int fd = ::open(QFile::encodeName(m_device.slavePath()).constData(), O_RDONLY);
        char byte = 0;
        while (!m_stop && ::read(fd, &byte, 1) == 1) {
            if (m_stop)
                break;
            pa_threaded_mainloop_lock(m_loop);
            pa_stream_write(m_stream, m_sound.constData(), size_t(m_sound.size()), nullptr, 0,
                            PA_SEEK_RELATIVE_ON_READ);
            pa_operation_unref(pa_stream_cork(m_stream, 0, nullptr, nullptr));
            pa_threaded_mainloop_unlock(m_loop);
        }
        ::close(fd);
    }

    PtyDevice m_device;
    QByteArray m_sound;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
};

struct Figures {
    std::vector<double> ms;
    void print(const char* name) {
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) {
            std::printf("  %-26s no onsets heard\n", name);
            return;
        }
        const auto at = [&](double q) {
            return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))];
        };
        std::printf("  %-26s median %5.2f ms, p99 %5.2f ms, max %5.2f ms (min %.2f, %zu presses)\n",
                    name, at(0.5), at(0.99), ms.back(), ms.front(), ms.size());
    }
};

// The sound thread's processor time so far, in clock ticks.
long soundThreadTicks() {
    long ticks = 0;
    for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "tapwarden-sound")
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(task));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> fields = stat.readAll().split(')').last().trimmed().split(' ');
        ticks += fields.value(11).toLong() + fields.value(12).toLong();
    }
    return ticks;
}

double correlation(const qint16* a, const qint16* b, size_t n) {
    double dot = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; ++i) {
        dot += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? dot / std::sqrt(aa * bb) : 0;
}

// Where in `heard`, from `from` on, the sound starts: the best match of its first 20 ms (the
// fading tail of a cut-off chime under them lowers the match a little); -1 if none matches.
qint64 soundStartIn(const std::vector<qint16>& heard, const std::vector<qint16>& sound, qint64 from,
                    qint64 to) {
    const size_t head = rate / 50;
    double best = 0.8;
    qint64 at = -1;
    for (qint64 i = std::max<qint64>(0, from); i < to && size_t(i) + head <= heard.size(); ++i) {
        const double c = correlation(heard.data() + i, sound.data(), head);
        if (c > best) {
            best = c;
            at = i;
        }
    }
    return at;
}

// Whether the chime that starts at `start` in `heard` is there whole: everything after its
// first milliseconds (under which a cut-off chime may still fade) matches the sound.
bool wholeAt(const std::vector<qint16>& heard, const std::vector<qint16>& sound, qint64 start) {
    const size_t skip = 30 * rate / 1000;
    return start >= 0 && size_t(start) + sound.size() <= heard.size() &&
           correlation(heard.data() + start + skip, sound.data() + skip, sound.size() - skip) >
               0.95;
}

} // namespace

int main(int argc, char* argv[]) {
    const bool pipewire = argc > 1 && std::strcmp(argv[1], "--pipewire") == 0;
    const int countArg = pipewire ? 2 : 1;
    std::unique_ptr<PulseAudioServer> pulse;
    std::unique_ptr<PipeWireServer> pipe;
    QString address, failure;
    if (pipewire) {
        pipe = std::make_unique<PipeWireServer>();
        address = pipe->address();
        failure = pipe->isRunning() ? QString() : pipe->failure();
    } else {
        pulse = std::make_unique<PulseAudioServer>();
        address = pulse->address();
        failure = pulse->isRunning() ? QString() : pulse->failure();
    }
    QCoreApplication app(argc, argv);
    const char* serverName = pipewire ? "PipeWire's pulse server" : "PulseAudio";
    if (!failure.isEmpty()) {
        std::printf("Sound bench on %s: not run: %s\n", serverName, qPrintable(failure));
        return 0;
    }
    const QByteArray server = QFile::encodeName(address.mid(5)); // after "unix:"

    QFile file(QStringLiteral(":/08-fastest_player.wav"));
    file.open(QIODevice::ReadOnly);
    const QByteArray soundBytes = file.readAll().mid(44);
    std::vector<qint16> sound(size_t(soundBytes.size() / 2));
    for (size_t i = 0; i < sound.size(); ++i)
        sound[i] = qFromLittleEndian<qint16>(soundBytes.constData() + 2 * i);
    // The onset: the first sample as loud as this; the sample itself takes this long to reach it.
    constexpr int threshold = 1000;
    qint64 rise = 0;
    while (size_t(rise) < sound.size() && std::abs(sound[size_t(rise)]) < threshold)
        ++rise;

    Recorder recorder(server, pipewire);
    FloorPlayer floor(server, soundBytes);
    PtyDevice box;
    SerialPortManager::Options options;
    const QString path = box.slavePath();
    options.portSource = [path] { return QStringList{path}; };
    SerialPortManager manager(options);
    manager.setMakeApiRequest(false);
    manager.setSelectedPort(path);
    manager.connect();
    QTest::qWait(500); // the sound's stream is ready
    if (recorder.samples() == 0) {
        std::printf("Sound bench on %s: not run: the recorder hears nothing\n", serverName);
        return 0;
    }

    const int presses = argc > countArg ? std::max(5, atoi(argv[countArg])) : 60;
    // Presses land anywhere in the sink's blocks.
    std::mt19937 random(20241225);
    std::uniform_int_distribution<int> jitterMs(0, 7);
    Figures floorFigures, tapwarden;
    for (int i = 0; i < 2 * presses; ++i) {
        const bool isFloor = i % 2 == 0;
        QTest::qWait(jitterMs(random));
        const qint64 written = nowNs();
        (isFloor ? floor.device() : box).write("1");
        QTest::qWait(650);
        // Where the chime starts, matched (the monitor can miss the first milliseconds of a
        // stream), and then its own rise.
        const qint64 from = recorder.indexAt(written - 5'000'000);
        const auto heard = recorder.between(from, from + rate);
        const qint64 start = soundStartIn(heard, sound, 0, rate / 5);
        if (start >= 0)
            (isFloor ? floorFigures : tapwarden)
                .ms.push_back(double(recorder.timeOf(from + start + rise) - written) / 1e6);
        if (isFloor)
            floor.rest();
    }
    std::printf("Sound onset on %s, device write to the chime in the null sink (the sink's "
                "chunk %.1f ms; the sample's own rise to the threshold: %.2f ms):\n",
                serverName, double(recorder.chunk()) * 1000.0 / rate, double(rise) * 1000.0 / rate);
    floorFigures.print("floor");
    tapwarden.print("Tapwarden");

    // A press during the chime starts it again: from that press's write to the new chime's
    // onset, found the same way, the old one cut off.
    Figures restarts;
    int whole = 0;
    for (int i = 0; i < std::max(10, presses / 3); ++i) {
        box.write("1");
        QTest::qWait(120 + jitterMs(random) * 10);
        const qint64 written = nowNs();
        box.write("1");
        QTest::qWait(700);
        const qint64 from = recorder.indexAt(written);
        const auto heard = recorder.between(from, from + rate);
        const qint64 start = soundStartIn(heard, sound, 0, rate / 5);
        if (start >= 0)
            restarts.ms.push_back(double(recorder.timeOf(from + start + rise) - written) / 1e6);
        whole += wholeAt(heard, sound, start) ? 1 : 0;
    }
    restarts.print("Tapwarden, restart");
    std::printf("  %-26s %d of %zu heard whole\n", "", whole, restarts.ms.size());

    // Between presses the sound thread sleeps.
    QTest::qWait(300);
    const long before = soundThreadTicks();
    const auto idleStart = Clock::now();
    QTest::qWait(5000);
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double share =
        double(soundThreadTicks() - before) / double(sysconf(_SC_CLK_TCK)) / idleSeconds * 100.0;
    std::printf("Sound thread between presses: %.2f %% of a core\n", share);

    // Ten presses 30 ms apart: no silence inside (an underrun or a cut), no step in the signal
    // larger than the sound's own (a click), and the last chime whole.
    const qint64 burstStart = nowNs();
    qint64 lastWrite = 0;
    for (int i = 0; i < 10; ++i) {
        lastWrite = nowNs();
        box.write("1");
        QTest::qWait(30);
    }
    QTest::qWait(900);
    const qint64 first = recorder.onsetAfter(burstStart, burstStart + 300'000'000, threshold);
    const qint64 lastFrom = recorder.indexAt(lastWrite);
    const auto heard = recorder.between(first, lastFrom + qint64(sound.size()) + rate / 5);
    int ownStep = 0;
    for (size_t i = 1; i < sound.size(); ++i)
        ownStep = std::max(ownStep, std::abs(int(sound[i]) - int(sound[i - 1])));
    int step = 0, quiet = 0, longestQuiet = 0;
    const qint64 burstEnd = lastFrom - first + 20 * rate / 1000;
    for (qint64 i = 1; i < qint64(heard.size()); ++i) {
        step = std::max(step, std::abs(int(heard[size_t(i)]) - int(heard[size_t(i - 1)])));
        quiet = std::abs(int(heard[size_t(i)])) < 50 ? quiet + 1 : 0;
        if (i < burstEnd)
            longestQuiet = std::max(longestQuiet, quiet);
    }
    const qint64 lastStart =
        first < 0 ? -1 : soundStartIn(heard, sound, lastFrom - first, lastFrom - first + rate / 10);
    qint64 ownQuiet = 0; // the sound's own start is this quiet
    while (size_t(ownQuiet) < sound.size() && std::abs(sound[size_t(ownQuiet)]) < 50)
        ++ownQuiet;
    std::printf("Presses 30 ms apart: largest step %d (the sound's own %d), longest silence "
                "during the presses %.1f ms (the sound's own start %.1f ms), last chime %s\n",
                step, ownStep, double(longestQuiet) * 1000.0 / rate,
                double(ownQuiet) * 1000.0 / rate,
                wholeAt(heard, sound, lastStart) ? "whole" : "NOT whole");
    return 0;
}

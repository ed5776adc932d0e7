// The press sound's onset: from the byte's write on the device to the chime's first samples in a
// private PulseAudio null sink, for Tapwarden (the whole path: read loop, sound thread, server)
// and for the floor, a minimal player of the same sample on the same server in the same run (a
// thread blocked in read() on another device that, for each byte, unpauses a stream holding the
// sound). The two are pressed in turn. A recorder of 2 ms fragments on the sink's monitor stamps
// what it hears: the null sink plays in real time, so each sample's time follows from the
// fragments' arrival. Also: presses 30 ms apart (gaps, clicks, the last chime whole) and the
// sound thread's processor time between presses.
#include "manager/SerialPortManager.h"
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
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int rate = 44100;

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Records nullsink.monitor in 2 ms fragments, noting when each arrives.
class Recorder {
public:
    explicit Recorder(const QString& server) {
        m_loop = pa_threaded_mainloop_new();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "bench recorder");
        pa_context_connect(m_context, QFile::encodeName(server.mid(0)).constData(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(m_loop);
        waitFor([&] { return pa_context_get_state(m_context) == PA_CONTEXT_READY; });
        pa_threaded_mainloop_lock(m_loop);
        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 1};
        m_stream = pa_stream_new(m_context, "bench record", &spec, nullptr);
        pa_stream_set_read_callback(m_stream, &onRead, this);
        pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1),
                            uint32_t(pa_usec_to_bytes(2000, &spec))};
        pa_stream_connect_record(m_stream, "nullsink.monitor", &attr, PA_STREAM_ADJUST_LATENCY);
        pa_threaded_mainloop_unlock(m_loop);
        waitFor([&] { return samples() > rate / 10; });
    }
    ~Recorder() {
        pa_threaded_mainloop_stop(m_loop);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_free(m_loop);
    }
    qint64 samples() {
        const std::lock_guard lock(m_lock);
        return qint64(m_samples.size());
    }
    // The time of sample `i`: the earliest arrival less what the fragment held after it.
    qint64 timeOf(qint64 i) {
        const std::lock_guard lock(m_lock);
        return m_offsetNs + i * 1'000'000'000 / rate;
    }
    // The first sample at or after `from` louder than `threshold`; -1 if none before `to`.
    qint64 onsetAfter(qint64 fromNs, qint64 toNs, int threshold) {
        const std::lock_guard lock(m_lock);
        const qint64 first = std::max<qint64>(0, (fromNs - m_offsetNs) * rate / 1'000'000'000);
        const qint64 last =
            std::min<qint64>(qint64(m_samples.size()), (toNs - m_offsetNs) * rate / 1'000'000'000);
        for (qint64 i = first; i < last; ++i)
            if (std::abs(int(m_samples[size_t(i)])) >= threshold)
                return i;
        return -1;
    }
    std::vector<qint16> between(qint64 fromNs, qint64 toNs) {
        const std::lock_guard lock(m_lock);
        const qint64 first = std::max<qint64>(0, (fromNs - m_offsetNs) * rate / 1'000'000'000);
        const qint64 last =
            std::min<qint64>(qint64(m_samples.size()), (toNs - m_offsetNs) * rate / 1'000'000'000);
        return first < last
                   ? std::vector<qint16>(m_samples.begin() + first, m_samples.begin() + last)
                   : std::vector<qint16>();
    }

private:
    template <typename F> void waitFor(F condition) {
        for (int i = 0; i < 500 && !condition(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
            const size_t n = bytes / 2;
            for (size_t i = 0; i < n; ++i)
                r->m_samples.push_back(
                    data ? qFromLittleEndian<qint16>(static_cast<const char*>(data) + 2 * i) : 0);
            const qint64 offset =
                at - qint64(r->m_samples.size()) * 1'000'000'000 / rate; // sample 0's time
            r->m_offsetNs = std::min(r->m_offsetNs, offset);
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* m_loop;
    pa_context* m_context;
    pa_stream* m_stream = nullptr;
    std::mutex m_lock;
    std::vector<qint16> m_samples;
    qint64 m_offsetNs = std::numeric_limits<qint64>::max();
};

// The floor: a thread in read() on its own device unpauses a stream that holds the sound.
class FloorPlayer {
public:
    FloorPlayer(const QString& server, QByteArray sound) : m_sound(std::move(sound)) {
        m_loop = pa_threaded_mainloop_new();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "bench floor");
        pa_context_connect(m_context, QFile::encodeName(server).constData(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr);
        pa_threaded_mainloop_start(m_loop);
        for (int i = 0; i < 500 && pa_context_get_state(m_context) != PA_CONTEXT_READY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
        for (int i = 0; i < 500 && pa_stream_get_state(m_stream) != PA_STREAM_READY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_reader = std::thread([this] { readLoop(); });
    }
    ~FloorPlayer() {
        m_stop = true;
        m_device.write("q");
        m_reader.join();
        pa_threaded_mainloop_stop(m_loop);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        pa_threaded_mainloop_free(m_loop);
    }
    PtyDevice& device() { return m_device; }
    // Paused again and emptied, once the sound is over.
    void rest() {
        pa_threaded_mainloop_lock(m_loop);
        pa_operation_unref(pa_stream_cork(m_stream, 1, nullptr, nullptr));
        pa_operation_unref(pa_stream_flush(m_stream, nullptr, nullptr));
        pa_threaded_mainloop_unlock(m_loop);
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
    pa_threaded_mainloop* m_loop;
    pa_context* m_context;
    pa_stream* m_stream = nullptr;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
};

struct Figures {
    std::vector<double> ms;
    void print(const char* name) {
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) {
            std::printf("  %-10s no onsets heard\n", name);
            return;
        }
        const auto at = [&](double q) {
            return ms[std::min(ms.size() - 1, size_t(q * ms.size()))];
        };
        std::printf("  %-10s median %.2f ms, p99 %.2f ms, max %.2f ms (%zu presses)\n", name,
                    at(0.5), at(0.99), ms.back(), ms.size());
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

} // namespace

int main(int argc, char* argv[]) {
    PulseAudioServer pulse;
    QCoreApplication app(argc, argv);
    if (!pulse.isRunning()) {
        std::printf("sound bench: %s\n", qPrintable(pulse.failure()));
        return 0;
    }
    QFile file(QStringLiteral(":/08-fastest_player.wav"));
    file.open(QIODevice::ReadOnly);
    const QByteArray sound = file.readAll().mid(44);
    // The onset: the first sample as loud as this; the sample itself takes this long to reach it.
    constexpr int threshold = 1000;
    qint64 rise = 0;
    while (rise * 2 < sound.size() &&
           std::abs(qFromLittleEndian<qint16>(sound.constData() + 2 * rise)) < threshold)
        ++rise;

    Recorder recorder(pulse.address().mid(5));
    FloorPlayer floor(pulse.address().mid(5), sound);
    PtyDevice box;
    SerialPortManager::Options options;
    const QString path = box.slavePath();
    options.portSource = [path] { return QStringList{path}; };
    SerialPortManager manager(options);
    manager.setMakeApiRequest(false);
    manager.setSelectedPort(path);
    manager.connect();
    QTest::qWait(500); // the sound's stream is ready

    const int presses = argc > 1 ? std::max(5, atoi(argv[1])) : 60;
    Figures floorFigures, tapwarden;
    for (int i = 0; i < 2 * presses; ++i) {
        const bool isFloor = i % 2 == 0;
        const qint64 written = nowNs();
        (isFloor ? floor.device() : box).write("1");
        QTest::qWait(650);
        const qint64 onset =
            recorder.onsetAfter(written - 2'000'000, written + 300'000'000, threshold);
        if (onset >= 0)
            (isFloor ? floorFigures : tapwarden)
                .ms.push_back(double(recorder.timeOf(onset) - written) / 1e6);
        if (isFloor)
            floor.rest();
    }
    std::printf("Sound onset, device write to the chime in the null sink (the sample's own rise "
                "to the threshold: %.2f ms):\n",
                double(rise) * 1000.0 / rate);
    floorFigures.print("floor");
    tapwarden.print("Tapwarden");

    // Between presses the sound thread sleeps.
    QTest::qWait(300);
    const long before = soundThreadTicks();
    const auto idleStart = Clock::now();
    QTest::qWait(3000);
    const double idleSeconds = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const double share =
        double(soundThreadTicks() - before) / double(sysconf(_SC_CLK_TCK)) / idleSeconds * 100.0;
    std::printf("Sound thread between presses: %.2f %% of a core\n", share);

    // Ten presses 30 ms apart: no gap inside the sound, no step bigger than the sound's own,
    // and the last chime whole.
    const qint64 burstStart = nowNs();
    for (int i = 0; i < 10; ++i) {
        box.write("1");
        QTest::qWait(30);
    }
    QTest::qWait(800);
    const qint64 first = recorder.onsetAfter(burstStart, burstStart + 300'000'000, threshold);
    const auto heard = recorder.between(recorder.timeOf(first),
                                        recorder.timeOf(first) + (270 + 500) * 1'000'000LL);
    int ownStep = 0;
    for (qsizetype i = 1; 2 * i < sound.size(); ++i)
        ownStep =
            std::max(ownStep, std::abs(qFromLittleEndian<qint16>(sound.constData() + 2 * i) -
                                       qFromLittleEndian<qint16>(sound.constData() + 2 * i - 2)));
    int step = 0;
    int longestQuietMs = 0;
    int quiet = 0;
    for (size_t i = 1; i < heard.size(); ++i) {
        step = std::max(step, std::abs(int(heard[i]) - int(heard[i - 1])));
        quiet = std::abs(int(heard[i])) < 50 ? quiet + 1 : 0;
        if (i < size_t(rate * 3 / 10)) // within the burst
            longestQuietMs = std::max(longestQuietMs, quiet * 1000 / rate);
    }
    std::printf("Presses 30 ms apart: largest step %d (the sound's own %d), longest silence "
                "during the presses %d ms\n",
                step, ownStep, longestQuietMs);
    return 0;
}

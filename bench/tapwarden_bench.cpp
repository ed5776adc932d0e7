// Measures the application as it runs: a pseudo-terminal as the device, a keep-alive HTTP
// server on 127.0.0.1, and the window (offscreen) with its manager. Prints figures and the
// targets they are meant to meet; nothing here fails.
//
//   press latency   a "1" every 20 ms: device write -> request at the server, beside the same
//                   path done by a minimal blocking bridge (the floor); -> play step, -> the
//                   "Received" line
//   byte flood      non-press bytes as fast as the pseudo-terminal takes them, for 10 s: bytes
//                   read, lines logged, the main thread's lateness, memory (after 10,000 lines
//                   and at the end)
//   start-up        process start -> window painted with its ready line
#include "Figures.h"
#include "Floor.h"
#include "RunUntil.h"
#include "app/ContentView.h"
#include "app/TapwardenApp.h"
#include "manager/SerialPortManager.h"
#include "reactions/ServerNotifier.h"
#include "serial/PortOpening.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"
#include "support/ThreadedHttpServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

class SoundTrigger;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Filled on the read thread by the wrappers below, read once the run is over.
std::mutex g_stepsLock;
std::vector<Clock::time_point> g_playSteps;  // each play step
std::vector<Clock::time_point> g_read;       // each press's read, as the read loop took it
std::vector<Clock::time_point> g_handedOver; // each press handed to the notifier
std::vector<Clock::time_point> g_sent;       // each return from it, the request on the wire

void note(std::vector<Clock::time_point>& steps) {
    const auto now = Clock::now();
    std::lock_guard guard(g_stepsLock);
    steps.push_back(now);
}

} // namespace

// The benchmark is linked with --wrap for SoundTrigger::play() and ServerNotifier::notify(), so
// the read loop's calls of them come through here first and their moments are taken without a
// hook in the application.
extern "C" void __real__ZN12SoundTrigger4playEv(SoundTrigger* trigger);
extern "C" void __wrap__ZN12SoundTrigger4playEv(SoundTrigger* trigger) {
    note(g_playSteps);
    __real__ZN12SoundTrigger4playEv(trigger);
}

extern "C" void
__real__ZN14ServerNotifier6notifyERK5PressRK10QByteArrayRK7LogLinePK17CancellationToken(
    ServerNotifier* notifier, const Press& press, const QByteArray& url, const LogLine& invalid,
    const CancellationToken* stopped);
extern "C" void
__wrap__ZN14ServerNotifier6notifyERK5PressRK10QByteArrayRK7LogLinePK17CancellationToken(
    ServerNotifier* notifier, const Press& press, const QByteArray& url, const LogLine& invalid,
    const CancellationToken* stopped) {
    note(g_handedOver);
    {
        std::lock_guard guard(g_stepsLock);
        g_read.push_back(Clock::time_point(std::chrono::nanoseconds(press.readAtNs)));
    }
    __real__ZN14ServerNotifier6notifyERK5PressRK10QByteArrayRK7LogLinePK17CancellationToken(
        notifier, press, url, invalid, stopped);
    note(g_sent);
}

namespace {

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void printLatency(const char* what, const std::vector<double>& values, const char* target = "") {
    const Quantiles q = quantiles(values);
    std::printf("  %-34s n=%-5zu p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms  %s\n", what,
                values.size(), q.p50, q.p99, q.max, target);
}

// Resets the peak that VmHWM reports, so a phase's peak is its own.
void resetPeakResident() {
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

bool waitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!done())
            QThread::usleep(200);
    }
    return true;
}

// The window as the application shows it, watching `device`; with `recordDir`, presses are
// recorded there, as the application records them.
struct ShownWindow {
    explicit ShownWindow(const PtyDevice& device, const QString& recordDir = {})
        : view([&] {
              SerialPortManager::Options options;
              options.portSource = [path = device.slavePath()] { return QStringList{path}; };
              options.pressRecordDirectory = recordDir;
              return options;
          }()) {
        view.resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight);
        view.show();
        waitFor([&] { return !manager().logEntries().empty(); }, 5000); // the ready line
    }
    SerialPortManager& manager() { return view.manager(); }
    ContentView view;
};

constexpr int warmUpPresses = 50;
constexpr int countedPresses = 1000;
constexpr int totalPresses = warmUpPresses + countedPresses;
// A press to the floor, then one to Tapwarden half a period later: both are measured in the
// same stretch of time, so a noisy moment of the machine falls on both alike.
constexpr auto pressInterval = std::chrono::milliseconds(20);

// The milliseconds from each counted write to the matching moment.
std::vector<double> sinceWritten(const std::vector<Clock::time_point>& written,
                                 const std::vector<Clock::time_point>& moments) {
    std::vector<double> out;
    for (size_t i = warmUpPresses; i < written.size() && i < moments.size(); ++i)
        out.push_back(millis(moments[i] - written[i]));
    return out;
}

std::vector<Clock::time_point> arrivalTimes(const ThreadedHttpServer& server) {
    std::vector<Clock::time_point> out;
    for (const ThreadedHttpServer::Arrival& arrival : server.arrivals())
        out.push_back(arrival.at);
    return out;
}

// The floor: the same kind of device, line settings and server, bridged by the least a program
// can do. A thread blocks in read() on the device and, for each "1", writes a request made
// beforehand to one kept-alive socket and reads its answer.
class FloorBridge {
public:
    FloorBridge() {
        m_fd = opening::openPort(m_device.slavePath(), 115200);
        m_socket = floorConnection(m_server.port());
        m_ok = m_fd >= 0 && m_socket >= 0;
        m_reads.reserve(size_t(totalPresses));
        const std::string request = floorRequest(m_server.port());
        if (m_ok)
            m_thread = std::thread([this, request] { bridge(request); });
    }
    ~FloorBridge() {
        ::shutdown(m_socket, SHUT_RDWR);
        m_device.write("1"); // in case the bridge still waits for a byte
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_socket);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isValid() const { return m_ok; }
    PtyDevice& device() { return m_device; }
    const ThreadedHttpServer& server() const { return m_server; }
    // Once the bridge is done.
    const std::vector<Clock::time_point>& reads() const { return m_reads; }

private:
    void bridge(const std::string& request) {
        char bytes[256];
        char answer[4096];
        int handled = 0;
        while (handled < totalPresses) {
            const ssize_t n = ::read(m_fd, bytes, sizeof bytes);
            if (n <= 0)
                break;
            m_reads.push_back(Clock::now());
            for (ssize_t i = 0; i < n; ++i) {
                if (bytes[i] != '1')
                    continue;
                [[maybe_unused]] auto w = ::write(m_socket, request.data(), request.size());
                [[maybe_unused]] auto r = ::read(m_socket, answer, sizeof answer);
                ++handled;
            }
        }
    }

    ThreadedHttpServer m_server;
    PtyDevice m_device;
    int m_fd = -1;
    int m_socket = -1;
    bool m_ok = false;
    std::vector<Clock::time_point> m_reads;
    std::thread m_thread;
};

void pressLatency(bool withSound, bool recorded) {
    std::printf("Press latency: a press every 20 ms to each (\"1\" to the floor, \"1\" and "
                "\"2\" in turn to Tapwarden), %d presses after %d not counted, sound %s, press "
                "record %s\n",
                countedPresses, warmUpPresses, withSound ? "on" : "off (no audio server)",
                recorded ? "on" : "off");
    FloorBridge floor;
    if (!floor.isValid()) {
        std::printf("  !! the floor could not be set up\n");
        return;
    }

    ThreadedHttpServer server;
    PtyDevice device;
    QTemporaryDir recordDir;
    ShownWindow window(device, recorded ? recordDir.path() : QString());
    SerialPortManager& m = window.manager();
    m.setUrlPrefix(server.origin());
    m.setPlaySoundLocally(withSound);
    m.connect();

    std::vector<Clock::time_point> received, answered;
    QObject::connect(&m, &SerialPortManager::logEntryAppended, [&] {
        const QString& message = m.logEntries().back().message;
        if (message.startsWith(u"Received"))
            received.push_back(Clock::now());
        else if (message.startsWith(u"-> "))
            answered.push_back(Clock::now());
    });
    {
        std::lock_guard guard(g_stepsLock);
        g_playSteps.clear();
        g_read.clear();
        g_handedOver.clear();
        g_sent.clear();
    }

    std::vector<Clock::time_point> floorWritten(static_cast<size_t>(totalPresses));
    std::vector<Clock::time_point> written(static_cast<size_t>(totalPresses));
    std::thread writer([&] {
        auto next = Clock::now() + pressInterval;
        for (size_t i = 0; i < size_t(totalPresses); ++i) {
            std::this_thread::sleep_until(next);
            floorWritten[i] = Clock::now();
            floor.device().write("1");
            std::this_thread::sleep_until(next + pressInterval / 2);
            written[i] = Clock::now();
            // The buttons in turn: presses of one button 20 ms apart would be a held button's,
            // whose lines are told together.
            device.write(i % 2 == 0 ? "1" : "2");
            next += pressInterval;
        }
    });
    runUntil(
        [&] {
            return answered.size() >= size_t(totalPresses) &&
                   floor.server().arrivalCount() >= size_t(totalPresses);
        },
        std::chrono::milliseconds(totalPresses * 20 + 30000));
    writer.join();

    const std::vector<double> floorToServer =
        sinceWritten(floorWritten, arrivalTimes(floor.server()));
    const std::vector<double> toServer = sinceWritten(written, arrivalTimes(server));
    std::lock_guard guard(g_stepsLock);
    const Quantiles ours = quantiles(toServer);
    const Quantiles least = quantiles(floorToServer);
    printLatency("floor: write -> byte read", sinceWritten(floorWritten, floor.reads()));
    printLatency("floor: write -> request at the server", floorToServer);
    printLatency("write -> request at the server", toServer,
                 "(target: p50 <= 1.2 x floor, p99 <= 1)");
    if (least.p50 > 0)
        std::printf("  %-34s median %.2f x the floor's, p99 %.3f ms\n", "", ours.p50 / least.p50,
                    ours.p99);
    if (withSound)
        printLatency("write -> play step", sinceWritten(written, g_playSteps));
    printLatency("write -> byte read", sinceWritten(written, g_read));
    printLatency("write -> press handed to the notifier", sinceWritten(written, g_handedOver));
    printLatency("write -> request on the wire", sinceWritten(written, g_sent));
    printLatency("write -> \"Received\" line in the log", sinceWritten(written, received));
    printLatency("write -> outcome line in the log", sinceWritten(written, answered));
    if (arrivalTimes(server).size() != size_t(totalPresses) ||
        received.size() != size_t(totalPresses))
        std::printf("  !! %d presses sent, %zu logged, %zu requests\n", totalPresses,
                    received.size(), arrivalTimes(server).size());
}

void byteFlood() {
    QTemporaryDir recordDir; // on, as in the application; a flood of other bytes writes nothing
    const auto duration = std::chrono::seconds(10);
    std::printf(
        "Byte flood: every byte but \"1\", \"2\", CR and LF, as fast as the pseudo-terminal "
        "takes them, for %lld s\n",
        static_cast<long long>(duration.count()));
    PtyDevice device;
    ShownWindow window(device, recordDir.path());
    SerialPortManager& m = window.manager();
    m.setPlaySoundLocally(false);
    m.setMakeApiRequest(false);
    m.connect();

    QByteArray pattern;
    for (int b = 0; b < 256; ++b)
        if (b != '1' && b != '2' && b != '\r' && b != '\n')
            pattern.append(char(b));
    pattern = pattern.repeated(16);

    quint64 logged = 0;
    long residentAt10k = -1;
    Clock::time_point lastLogged;
    QObject::connect(&m, &SerialPortManager::logEntryAppended, [&] {
        ++logged;
        lastLogged = Clock::now();
        if (logged == 10000)
            residentAt10k = statusKiB("VmRSS:");
    });

    std::vector<double> late;
    late.reserve(2000);
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        late.push_back(std::max(0.0, double(sinceTick.nsecsElapsed()) / 1e6 - 10.0));
        sinceTick.restart();
    });

    resetPeakResident();
    std::atomic<bool> writing{true};
    std::atomic<quint64> sent{0};
    const auto start = Clock::now();
    sinceTick.start();
    tick.start(10);
    // Written from a thread of its own: a full pseudo-terminal must not hold up the main thread
    // that the read loop hands its lines to.
    std::thread writer([&] {
        while (Clock::now() - start < duration) {
            if (!device.write(pattern))
                break;
            sent += quint64(pattern.size());
        }
        writing = false;
    });
    // The log has taken everything once no line has come for a while after the last write.
    runUntil([&] { return !writing && Clock::now() - lastLogged > 200ms; }, 120s);
    writer.join();
    tick.stop();
    const long residentAtEnd = statusKiB("VmRSS:");

    const double writeSeconds = std::chrono::duration<double>(duration).count();
    const double seconds = std::chrono::duration<double>(lastLogged - start).count();
    const Quantiles q = quantiles(late);
    // A pseudo-terminal takes only a few KiB ahead of its reader, so what was written was read.
    std::printf("  read from the device    %.0f bytes/s (%llu in %.0f s)  (target: >= 100000)\n",
                double(sent.load()) / writeSeconds, static_cast<unsigned long long>(sent.load()),
                writeSeconds);
    std::printf("  lines into the log      %.0f lines/s (%llu in %.2f s; the bytes beyond a "
                "frame's lines were counted)\n",
                double(logged) / seconds, static_cast<unsigned long long>(logged), seconds);
    std::printf("  10 ms timer late by     p99 %.1f ms, max %.1f ms over %zu ticks  (target: max "
                "<= 50)\n",
                q.p99, q.max, late.size());
    std::printf("  resident                %ld KiB after 10,000 lines, %ld KiB at the end "
                "(%+ld KiB; target: within 2048), peak %ld KiB\n",
                residentAt10k, residentAtEnd, residentAtEnd - residentAt10k, statusKiB("VmHWM:"));
}

// The child side of the start-up measurement: what main() does, then the moment the window
// has painted itself with the ready line, as steady-clock nanoseconds on standard output.
int startupChild(int argc, char* argv[]) {
    QApplication application(argc, argv);
    TapwardenApp tapwarden;
    ContentView* window = tapwarden.openWindow();
    struct PaintWatch : QObject {
        ContentView* window;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && !window->manager().logEntries().empty() &&
                window->manager().logEntries().back().message == ContentView::readyMessage) {
                const auto now = Clock::now().time_since_epoch();
                std::printf("%lld\n",
                            static_cast<long long>(std::chrono::nanoseconds(now).count()));
                std::fflush(stdout);
                QCoreApplication::exit(0);
            }
            return false;
        }
    } watch;
    watch.window = window;
    window->installEventFilter(&watch);
    return application.exec();
}

void startup(const QString& self) {
    std::printf("Start-up: process start -> window painted with its ready line, 5 runs\n");
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const auto start = Clock::now();
        child.start(self, {QStringLiteral("--startup-child")});
        if (!child.waitForFinished(30000) || child.exitCode() != 0) {
            std::printf("  run %d failed\n", i + 1);
            continue;
        }
        const qint64 shown = child.readAllStandardOutput().trimmed().toLongLong();
        runs.push_back(double(shown - std::chrono::nanoseconds(start.time_since_epoch()).count()) /
                       1e6);
    }
    std::sort(runs.begin(), runs.end());
    if (!runs.empty())
        std::printf("  median %.0f ms (fastest %.0f, slowest %.0f)\n", runs[runs.size() / 2],
                    runs.front(), runs.back());
}

QString cpuModel() {
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly))
        for (const QByteArray& line : cpuinfo.readAll().split('\n'))
            if (line.startsWith("model name"))
                return QString::fromLatin1(line.mid(line.indexOf(':') + 1).trimmed());
    return QStringLiteral("unknown CPU");
}

} // namespace

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1 && qstrcmp(argv[1], "--startup-child") == 0)
        return startupChild(argc, argv);

    // The sound goes to a private null sink, which must be up before the manager prepares it.
    PulseAudioServer pulse;
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s, %u logical CPUs, %s, Qt %s\n", qPrintable(cpuModel()),
                std::thread::hardware_concurrency(), qPrintable(QSysInfo::prettyProductName()),
                qVersion());
    // Arguments pick measurements ("press", "flood", "startup"); none runs all three.
    const QStringList chosen = app.arguments().mid(1);
    auto wanted = [&](const char* name) {
        return chosen.isEmpty() || chosen.contains(QLatin1String(name));
    };
    if (wanted("press"))
        // With the press record off and on: the record must not cost a press anything.
        for (const bool recorded : {false, true})
            pressLatency(pulse.isRunning(), recorded);
    if (wanted("flood"))
        byteFlood();
    if (wanted("startup"))
        startup(QCoreApplication::applicationFilePath());
    return 0;
}

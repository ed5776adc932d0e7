// Measures the application as it runs: a pseudo-terminal as the device, a keep-alive HTTP
// server on 127.0.0.1, and the window (offscreen) with its manager. Prints figures and the
// targets they are meant to meet; nothing here fails.
//
//   press latency   a "1" every 20 ms: device write -> "Received" line, -> play step,
//                   -> request at the server
//   byte flood      non-press bytes as fast as the pseudo-terminal takes them, for 10 s
//   start-up        process start -> window painted with its ready line
#include "app/ContentView.h"
#include "app/TapwardenApp.h"
#include "manager/SerialPortManager.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class QNetworkReply;
class SoundPlayer;

using Clock = std::chrono::steady_clock;

namespace {

// Filled on the main thread by the wrappers below.
std::vector<Clock::time_point> g_playSteps;       // each play step
std::vector<Clock::time_point> g_requestsStarted; // each press handed to Qt's HTTP client
std::vector<Clock::time_point> g_requestsQueued;  // each return from it, the request queued

} // namespace

// The benchmark is linked with --wrap for SoundPlayer::play() and ServerNotifier::notify(), so
// the manager's calls of them come through here first and their moments are taken without a
// hook in the application. The second separates the application's share of a press's delay
// from the HTTP client's, and that in turn into its work on the main thread and on its own.
extern "C" void __real__ZN11SoundPlayer4playEv(SoundPlayer* player);
extern "C" void __wrap__ZN11SoundPlayer4playEv(SoundPlayer* player) {
    g_playSteps.push_back(Clock::now());
    __real__ZN11SoundPlayer4playEv(player);
}

extern "C" QNetworkReply*
__real__ZN14ServerNotifier6notifyERK7QStringSt8functionIFvSt8optionalI7LogLineEEEb(
    void* notifier, const QString& url, void* done, bool cancelled);
extern "C" QNetworkReply*
__wrap__ZN14ServerNotifier6notifyERK7QStringSt8functionIFvSt8optionalI7LogLineEEEb(
    void* notifier, const QString& url, void* done, bool cancelled) {
    g_requestsStarted.push_back(Clock::now());
    QNetworkReply* reply =
        __real__ZN14ServerNotifier6notifyERK7QStringSt8functionIFvSt8optionalI7LogLineEEEb(
            notifier, url, done, cancelled);
    g_requestsQueued.push_back(Clock::now());
    return reply;
}

namespace {

// Answers every GET at once, on a thread of its own, so that the moment a request arrives is
// taken when it arrives rather than when some event loop gets round to it.
class TinyServer {
public:
    TinyServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~TinyServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    QString prefix() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    std::vector<Clock::time_point> arrivals() const {
        std::lock_guard lock(m_mutex);
        return m_arrivals;
    }

private:
    void serve() {
        // One client at a time, kept alive, as the application's HTTP client does.
        while ((m_client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            std::string buffer;
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(m_client, chunk, sizeof chunk)) > 0) {
                buffer.append(chunk, size_t(n));
                size_t end;
                while ((end = buffer.find("\r\n\r\n")) != std::string::npos) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_arrivals.push_back(Clock::now());
                    }
                    buffer.erase(0, end + 4);
                    static const std::string answer =
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                        "Content-Length: 37\r\n\r\n{\"player\":\"Blue\",\"clientsNotified\":3}";
                    [[maybe_unused]] auto written = ::write(m_client, answer.data(), answer.size());
                }
            }
            ::close(m_client);
            m_client = -1;
        }
    }

    int m_listener = -1;
    std::atomic<int> m_client{-1};
    quint16 m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_arrivals;
};

double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Quantiles {
    double p50 = 0, p99 = 0, max = 0;
};

Quantiles quantiles(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[size_t(q * double(values.size() - 1))]; };
    return {at(0.5), at(0.99), values.back()};
}

void printLatency(const char* what, const std::vector<double>& values, const char* target = "") {
    const Quantiles q = quantiles(values);
    std::printf("  %-34s n=%-5zu p50 %6.3f ms  p99 %6.3f ms  max %6.3f ms  %s\n", what,
                values.size(), q.p50, q.p99, q.max, target);
}

long statusKiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLong();
    return -1;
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

// The window as the application shows it, watching `device`.
struct ShownWindow {
    explicit ShownWindow(const PtyDevice& device)
        : view([&] {
              SerialPortManager::Options options;
              options.portSource = [path = device.slavePath()] { return QStringList{path}; };
              return options;
          }()) {
        view.resize(TapwardenApp::defaultWidth, TapwardenApp::defaultHeight);
        view.show();
        waitFor([&] { return !manager().logEntries().empty(); }, 5000); // the ready line
    }
    SerialPortManager& manager() { return view.manager(); }
    ContentView view;
};

// Runs the event loop until `done`, as the application would, checking every millisecond.
void runUntil(const std::function<bool()>& done, int timeoutMs) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    check.start(1);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
}

void pressLatency(bool withSound) {
    const int warmUp = 50, presses = 1000;
    std::printf("Press latency: a \"1\" every 20 ms, %d presses after %d not counted, sound %s\n",
                presses, warmUp, withSound ? "on" : "off (no audio server)");
    TinyServer server;
    PtyDevice device;
    ShownWindow window(device);
    SerialPortManager& m = window.manager();
    m.setUrlPrefix(server.prefix());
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
    g_playSteps.clear();
    g_requestsStarted.clear();
    g_requestsQueued.clear();

    const int total = warmUp + presses;
    std::vector<Clock::time_point> written(static_cast<size_t>(total));
    std::thread writer([&] {
        auto next = Clock::now() + std::chrono::milliseconds(20);
        for (int i = 0; i < total; ++i) {
            std::this_thread::sleep_until(next);
            written[size_t(i)] = Clock::now();
            device.write("1");
            next += std::chrono::milliseconds(20);
        }
    });
    runUntil([&] { return answered.size() >= size_t(total); }, total * 20 + 30000);
    writer.join();

    const std::vector<Clock::time_point> arrivals = server.arrivals();
    std::vector<double> toServer, toLog, toPlay, toClient, toQueued;
    for (size_t i = warmUp; i < size_t(total); ++i) {
        if (i < arrivals.size())
            toServer.push_back(millis(arrivals[i] - written[i]));
        if (i < received.size())
            toLog.push_back(millis(received[i] - written[i]));
        if (withSound && i < g_playSteps.size())
            toPlay.push_back(millis(g_playSteps[i] - written[i]));
        if (i < g_requestsStarted.size())
            toClient.push_back(millis(g_requestsStarted[i] - written[i]));
        if (i < g_requestsQueued.size())
            toQueued.push_back(millis(g_requestsQueued[i] - written[i]));
    }
    printLatency("write -> request at the server", toServer, "(target: p50 < 0.5, p99 < 2)");
    printLatency("write -> \"Received\" line", toLog);
    if (withSound)
        printLatency("write -> play step", toPlay);
    printLatency("write -> request handed to Qt", toClient);
    printLatency("write -> request queued by Qt", toQueued);
    if (arrivals.size() != size_t(total) || received.size() != size_t(total))
        std::printf("  !! %zu presses sent, %zu logged, %zu requests\n", size_t(total),
                    received.size(), arrivals.size());
}

void byteFlood() {
    const auto duration = std::chrono::seconds(10);
    std::printf(
        "Byte flood: every byte but \"1\", \"2\", CR and LF, as fast as the pseudo-terminal "
        "takes them, for %lld s\n",
        static_cast<long long>(duration.count()));
    PtyDevice device;
    ShownWindow window(device);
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
    long residentAt10k = -1, residentAt1M = -1;
    Clock::time_point lastLogged;
    QObject::connect(&m, &SerialPortManager::logEntryAppended, [&] {
        ++logged;
        lastLogged = Clock::now();
        if (logged == 10000)
            residentAt10k = statusKiB("VmRSS:");
        else if (logged == 1000000)
            residentAt1M = statusKiB("VmRSS:");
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
    runUntil([&] { return !writing && logged >= sent.load(); }, 120000);
    writer.join();
    tick.stop();

    const double seconds = std::chrono::duration<double>(lastLogged - start).count();
    const Quantiles q = quantiles(late);
    std::printf("  handled end to end      %.0f bytes/s (%llu of %llu in %.2f s)  (target: >= "
                "100000)\n",
                double(logged) / seconds, static_cast<unsigned long long>(logged),
                static_cast<unsigned long long>(sent.load()), seconds);
    std::printf("  10 ms timer late by     p99 %.1f ms, max %.1f ms over %zu ticks  (target: max "
                "<= 50)\n",
                q.p99, q.max, late.size());
    std::printf("  resident                %ld KiB after 10,000 lines, %ld KiB after 1,000,000 "
                "(%+ld KiB; target: within 2048), peak %ld KiB\n",
                residentAt10k, residentAt1M, residentAt1M - residentAt10k, statusKiB("VmHWM:"));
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

    // The sound goes to a private null sink, which must be up before Qt Multimedia starts.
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
        pressLatency(pulse.isRunning());
    if (wanted("flood"))
        byteFlood();
    if (wanted("startup"))
        startup(QCoreApplication::applicationFilePath());
    return 0;
}

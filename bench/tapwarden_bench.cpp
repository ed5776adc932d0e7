// Prints how fast a press travels from the device to the server, how many bytes a second the
// read loop logs, and what the log costs in memory once full. Figures only; nothing here fails.
#include "app/ContentView.h"
#include "manager/SerialPortManager.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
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

using Clock = std::chrono::steady_clock;

namespace {

// Answers every GET at once, on a thread of its own so that the moment a request arrives is
// seen at once rather than when the application's main thread gets round to it.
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
    size_t requests() const { return m_count.load(); }
    Clock::time_point lastArrival() const {
        std::lock_guard lock(m_mutex);
        return m_last;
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
                        m_last = Clock::now();
                    }
                    ++m_count;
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
    Clock::time_point m_last;
    std::atomic<size_t> m_count{0};
};

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void printQuantiles(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[size_t(q * double(values.size() - 1))]; };
    std::printf("%-42s n=%zu  median %.0f us  p90 %.0f us  p99 %.0f us  max %.0f us\n", what,
                values.size(), at(0.5), at(0.9), at(0.99), values.back());
}

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

std::unique_ptr<SerialPortManager> connectedManager(PtyDevice& device) {
    SerialPortManager::Options options;
    options.portSource = [path = device.slavePath()] { return QStringList{path}; };
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(false);
    m->refreshPorts();
    m->connect();
    return m;
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void pressLatency(bool sound) {
    TinyServer server;
    PtyDevice device;
    auto m = connectedManager(device);
    m->setUrlPrefix(server.prefix());
    m->setPlaySoundLocally(sound);
    std::vector<double> toServer, toLog;
    // The first presses also set up the HTTP client and its connection, while the private audio
    // server is still settling; they are not counted.
    const int warmUp = 100;
    for (int i = 0; i < warmUp + 300; ++i) {
        const size_t before = server.requests();
        const auto sent = Clock::now();
        device.write(i % 2 ? "1" : "2");
        if (!waitFor([&] { return server.requests() > before; }))
            break;
        const double requestAfter = micros(server.lastArrival() - sent);
        if (!waitFor([&] {
                return m->logEntries().back().message.startsWith(QStringLiteral("-> Server"));
            }))
            break;
        if (i < warmUp)
            continue;
        toServer.push_back(requestAfter);
        toLog.push_back(micros(Clock::now() - sent));
    }
    printQuantiles(sound ? "press, sound on: byte -> server request"
                         : "press, sound off: byte -> server request",
                   toServer);
    printQuantiles(sound ? "press, sound on: byte -> answer in log"
                         : "press, sound off: byte -> answer in log",
                   toLog);
}

// Feeds `bytes` bytes of "A" as fast as the pty takes them; the lines per second that reach
// the log, and how late a 5 ms timer on the main thread ran meanwhile.
void throughput(const char* what, SerialPortManager& m, PtyDevice& device, int bytes) {
    m.setMakeApiRequest(false);
    m.setPlaySoundLocally(false);
    const QByteArray chunk(1000, 'A');
    quint64 lines = 0;
    QObject::connect(&m, &SerialPortManager::logEntryAppended, [&] { ++lines; });
    qint64 worstLateMs = 0;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout,
                     [&] { worstLateMs = std::max(worstLateMs, sinceTick.restart() - 5); });
    QElapsedTimer t;
    t.start();
    sinceTick.start();
    tick.start(5);
    // The device writes from its own thread: a full pty buffer must not stall the main thread
    // that the read loop hands its lines to.
    std::thread writer([&] {
        for (int written = 0; written < bytes; written += int(chunk.size()))
            device.write(chunk);
    });
    waitFor([&] { return lines >= quint64(bytes); }, 120000);
    writer.join();
    tick.stop();
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    std::printf("%-42s %.0f lines/s (%llu in %.2f s); main thread at most %lld ms late\n", what,
                double(lines) / seconds, static_cast<unsigned long long>(lines), seconds,
                static_cast<long long>(worstLateMs));
}

void readLoopThroughput() {
    PtyDevice device;
    auto m = connectedManager(device);
    throughput("read loop, no window: logged bytes", *m, device, 200000);
    std::printf("%-42s %zu entries, resident %ld KiB (115200 baud is 11520 bytes/s)\n", "log: full",
                m->logEntries().size(), residentKiB());
}

void windowThroughput() {
    PtyDevice device;
    SerialPortManager::Options options;
    options.portSource = [path = device.slavePath()] { return QStringList{path}; };
    ContentView window(options);
    window.resize(700, 500);
    window.show();
    SerialPortManager& m = window.manager();
    waitFor([&] { return !m.logEntries().empty(); }); // shown: the ready line is in
    m.connect();
    throughput("window shown: logged bytes", m, device, 50000);
}

} // namespace

int main(int argc, char* argv[]) {
    // The sound goes to a private null sink, which must be up before Qt Multimedia starts.
    PulseAudioServer pulse;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("resident at start: %ld KiB\n", residentKiB());
    pressLatency(false);
    if (pulse.isRunning())
        pressLatency(true);
    else
        std::printf("press, sound on: skipped (%s)\n", qPrintable(pulse.failure()));
    readLoopThroughput();
    windowThroughput();
    return 0;
}

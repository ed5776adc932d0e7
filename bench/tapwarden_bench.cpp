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
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Answers every GET at once and notes when each request line arrived.
class TinyServer : public QObject {
public:
    TinyServer() {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    m_buffer[s] += s->readAll();
                    while (m_buffer[s].contains("\r\n\r\n")) {
                        arrivals.push_back(Clock::now());
                        m_buffer[s].remove(0, m_buffer[s].indexOf("\r\n\r\n") + 4);
                        const QByteArray body = R"({"player":"Blue","clientsNotified":3})";
                        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: " +
                                 QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    }
                });
            }
        });
    }
    QString prefix() const {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
    }
    std::vector<Clock::time_point> arrivals;

private:
    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffer;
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
    for (int i = 0; i < 300; ++i) {
        const size_t before = server.arrivals.size();
        const auto sent = Clock::now();
        device.write(i % 2 ? "1" : "2");
        if (!waitFor([&] { return server.arrivals.size() > before; }))
            break;
        toServer.push_back(micros(server.arrivals.back() - sent));
        if (!waitFor([&] {
                return m->logEntries().back().message.startsWith(QStringLiteral("-> Server"));
            }))
            break;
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

// The press path under what a server may do, with a pseudo-terminal as the device and servers
// on 127.0.0.1. Prints figures and the targets they are meant to meet; nothing here fails.
//
//   read thread   a "1" every 20 ms: the read thread's time per press, from the return of the
//                 read that brought it to the thread's next poll, and the part of it the thread
//                 ran, for the floor (a thread that only sends) and against a server that
//                 answers, a slow one, https with a new connection per press, failing TLS, and
//                 a 1 MiB answer; each beside the floor pressed in turn with it, 10 ms apart,
//                 and how many presses the read thread sent itself
//   stuck button  "1" as fast as the device takes it, requests off and then on, a minute each
//                 (TAPWARDEN_STUCK_SECONDS): presses, and memory every 5 s
//   soak          presses at random intervals, with unplugs, server restarts, slow answers,
//                 connection resets and answers that never come; every press must end once, in
//                 order, in the log and the record, and the server must see each sent press.
//                 TAPWARDEN_SOAK_SECONDS sets its length (60 s).
#include "Figures.h"
#include "Floor.h"
#include "RunUntil.h"
#include "base/PressOutcome.h"
#include "manager/PressRecord.h"
#include "manager/SerialPortManager.h"
#include "serial/PortOpening.h"
#include "support/Csv.h"
#include "support/HttpTestServer.h"
#include "support/PtyDevice.h"
#include "support/ThreadedHttpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// One press on the read thread: from the return of the read that brought it to the thread's
// next wait for the device. `cpuUs` is the part the thread spent running; the rest it spent
// waiting (for a lock, a system call that blocks) or preempted. A switch it asked for (it
// blocked) counts as voluntary, one the kernel made (another thread took its CPU) as not.
struct Sample {
    double wallUs = 0;
    double cpuUs = 0;
    long voluntary = 0;
    long involuntary = 0;
    bool sent = false;  // the thread itself sent a request, as libcurl does for it
    bool floor = false; // the floor's thread, not the read loop's
};

std::mutex g_lock;
std::atomic<bool> g_timing{false}; // only while a read-thread case runs
std::vector<Sample> g_samples;     // under g_lock

enum class ReadThread { none, tapwarden, floor };

// The read loop's thread, or the floor's, told by its name once.
ReadThread whichReadThread() {
    thread_local std::optional<ReadThread> known;
    if (!known) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        known = std::string(name) == "tapwarden-read" ? ReadThread::tapwarden
                : std::string(name) == "floor-read"   ? ReadThread::floor
                                                      : ReadThread::none;
    }
    return *known;
}

bool onReadThread() {
    return whichReadThread() != ReadThread::none;
}

struct ThreadTimes {
    double cpuUs;
    long voluntary, involuntary;
};

// getrusage() for the switches only: its CPU times for a running thread are those of the last
// tick.
ThreadTimes threadTimes() {
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {double(cpu.tv_sec) * 1e6 + double(cpu.tv_nsec) / 1e3, usage.ru_nvcsw, usage.ru_nivcsw};
}

// The read being timed: its device and when it returned.
thread_local int t_readFd = -1;
thread_local Clock::time_point t_readReturned;
thread_local ThreadTimes t_readTimes;
thread_local bool t_sent = false;

} // namespace

// Linked with --wrap for read() and poll(): the read loop's calls of them come through here, so
// its time between them is taken without a hook in the application. Only the poll on the same
// device ends a press: libcurl and the kept-connection check poll sockets in between. The
// thread's times are taken outside the wall-clock interval, so their cost is not in it.
extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);
extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    const ssize_t n = __real_read(fd, buffer, count);
    if (n > 0 && g_timing.load(std::memory_order_relaxed) && onReadThread()) {
        t_readTimes = threadTimes();
        t_readReturned = Clock::now();
        t_readFd = fd;
        t_sent = false;
    }
    return n;
}

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
    if (t_readFd >= 0 && count > 0 && fds[0].fd == t_readFd && onReadThread()) {
        const Clock::time_point now = Clock::now();
        const ThreadTimes times = threadTimes();
        t_readFd = -1;
        const Sample sample{std::chrono::duration<double, std::micro>(now - t_readReturned).count(),
                            times.cpuUs - t_readTimes.cpuUs,
                            times.voluntary - t_readTimes.voluntary,
                            times.involuntary - t_readTimes.involuntary,
                            t_sent,
                            whichReadThread() == ReadThread::floor};
        std::lock_guard guard(g_lock);
        g_samples.push_back(sample);
    }
    return __real_poll(fds, count, timeout);
}

// libcurl's send() comes here first (an executable's definition goes before libc's for the
// libraries it links too), so that a press the read thread sent itself is told from one it
// handed to the notifier's thread, whose figures differ.
extern "C" ssize_t send(int fd, const void* buffer, size_t length, int flags) {
    using Send = ssize_t (*)(int, const void*, size_t, int);
    static const auto real = reinterpret_cast<Send>(::dlsym(RTLD_NEXT, "send"));
    if (t_readFd >= 0)
        t_sent = true;
    return real(fd, buffer, length, flags);
}

namespace {

std::unique_ptr<SerialPortManager> managerFor(const QString& path, const QString& prefix,
                                              SerialPortManager::Options options = {},
                                              bool trusted = false) {
    options.portSource = [path] { return QStringList{path}; };
    // The test authority only where the server's certificate comes from it: elsewhere the
    // system's authorities are checked, as in the application.
    if (trusted)
        options.certificateAuthorities = HttpTestServer::testAuthority();
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(false);
    m->setUrlPrefix(prefix);
    m->refreshPorts();
    m->connect();
    return m;
}

// --- the read thread's time per press ---

// The least a read thread that sends can do: for each "1", write a request made beforehand to
// a kept-alive socket, and wait for the device again. Another thread takes the answers.
class Floor {
public:
    Floor()
        : m_fd(opening::openPort(m_device.slavePath(), 115200)),
          m_socket(floorConnection(m_server.port())), m_request(floorRequest(m_server.port())) {
        if (!ok())
            return;
        m_reader = std::thread([this] {
            ::pthread_setname_np(pthread_self(), "floor-read");
            char bytes[256];
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::read(m_fd, bytes, sizeof bytes);
                for (ssize_t i = 0; i < n; ++i)
                    if (bytes[i] == '1') [[maybe_unused]]
                        auto w = ::write(m_socket, m_request.data(), m_request.size());
            }
        });
        m_answers = std::thread([this] {
            char answer[4096];
            while (::read(m_socket, answer, sizeof answer) > 0) {
            }
        });
    }
    ~Floor() {
        m_stop = true;
        if (m_reader.joinable())
            m_reader.join();
        if (m_socket >= 0)
            ::shutdown(m_socket, SHUT_RDWR);
        if (m_answers.joinable())
            m_answers.join();
        if (m_socket >= 0)
            ::close(m_socket);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Floor(const Floor&) = delete;
    Floor& operator=(const Floor&) = delete;

    bool ok() const { return m_fd >= 0 && m_socket >= 0; }
    PtyDevice& device() { return m_device; }
    int answered() const { return int(m_server.arrivalCount()); }

private:
    ThreadedHttpServer m_server;
    PtyDevice m_device;
    const int m_fd;
    const int m_socket;
    const std::string m_request;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
    std::thread m_answers;
};

// What a case is: the floor alone; one whose presses the read thread sends itself, whose own
// work should stay within 60 us of the floor's; another.
enum class Role { floor, sendsAtOnce, other };

void printBesideFloor(const std::vector<Sample>& samples, const std::vector<Sample>& floorSamples,
                      Role role) {
    std::vector<double> all, sent, floor;
    for (const Sample& s : samples) {
        all.push_back(s.cpuUs);
        if (s.sent)
            sent.push_back(s.cpuUs);
    }
    for (const Sample& s : floorSamples)
        floor.push_back(s.cpuUs);
    const Quantiles c = quantiles(all), own = quantiles(sent), f = quantiles(floor);
    std::printf("  %-40s the floor pressed in turn, CPU p50 %5.1f  p99 %6.1f  max %6.1f us; "
                "beside it: p50 %+6.1f  p99 %+6.1f  max %+6.1f us\n",
                "", f.p50, f.p99, f.max, c.p50 - f.p50, c.p99 - f.p99, c.max - f.max);
    std::printf("  %-40s sent by the read thread itself: %zu of %zu", "", sent.size(),
                samples.size());
    if (!sent.empty())
        std::printf(", their CPU beside the floor's: p50 %+6.1f  p99 %+6.1f  max %+6.1f us",
                    own.p50 - f.p50, own.p99 - f.p99, own.max - f.max);
    if (role == Role::sendsAtOnce)
        std::printf("%s", !sent.empty() && own.p50 - f.p50 <= 60
                              ? "  (target: p50 <= +60 us)"
                              : "  !! over the target of p50 <= +60 us");
    std::printf("\n");
}

// A "1" every 20 ms to `device`, with the read thread timed; prints its figures once `ended`
// holds. With `floor`, the floor is pressed in turn, 10 ms after each press, so that both are
// measured over the same stretch of the machine's time, which varies.
void timeReadThread(const char* what, Role role, PtyDevice& device,
                    const std::function<int()>& ended, Floor* floor = nullptr) {
    constexpr int warmUp = 20;
    constexpr int counted = 300;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        auto next = Clock::now();
        for (int i = 0; i < warmUp + counted; ++i) {
            std::this_thread::sleep_until(next);
            if (i == warmUp) {
                std::lock_guard guard(g_lock);
                g_samples.clear();
                g_timing = true;
            }
            device.write("1");
            if (floor) {
                std::this_thread::sleep_until(next + 10ms);
                floor->device().write("1");
            }
            next += 20ms;
        }
        writing = false;
    });
    runUntil([&] { return !writing; }, 60s);
    writer.join();
    const auto allEnded = [&] {
        return ended() >= warmUp + counted && (!floor || floor->answered() >= warmUp + counted);
    };
    runUntil(allEnded, 120s);
    g_timing = false;
    std::vector<Sample> samples, floorSamples;
    {
        std::lock_guard guard(g_lock);
        for (const Sample& sample : g_samples)
            (sample.floor && role != Role::floor ? floorSamples : samples).push_back(sample);
        g_samples.clear();
    }
    std::vector<double> wall, cpu;
    for (const Sample& sample : samples) {
        wall.push_back(sample.wallUs);
        cpu.push_back(sample.cpuUs);
    }
    const Quantiles w = quantiles(wall);
    const Quantiles c = quantiles(cpu);
    std::printf("  %-40s n=%-4zu wall p50 %5.1f  p99 %6.1f  max %7.1f us   CPU p50 %5.1f  p99 "
                "%6.1f  max %6.1f us%s\n",
                what, samples.size(), w.p50, w.p99, w.max, c.p50, c.p99, c.max,
                w.p99 <= 200 && w.max <= 1000 ? "" : "  !! over the target");
    if (floor)
        printBesideFloor(samples, floorSamples, role);
    // The slowest presses, and what kept them: a thread that ran for most of its wall time did
    // the work itself; one that did not was preempted, waited, or lost its CPU to the machine.
    std::sort(samples.begin(), samples.end(),
              [](const Sample& a, const Sample& b) { return a.wallUs > b.wallUs; });
    QStringList slowest;
    for (size_t i = 0; i < std::min<size_t>(4, samples.size()); ++i) {
        const Sample& s = samples[i];
        slowest << QStringLiteral("%1/%2").arg(s.wallUs, 0, 'f', 0).arg(s.cpuUs, 0, 'f', 0) +
                       (s.involuntary > 0 ? QStringLiteral(" preempted")
                        : s.voluntary > 0 ? QStringLiteral(" blocked")
                                          : QString());
    }
    size_t preempted = 0, blocked = 0;
    for (const Sample& s : samples) {
        preempted += s.involuntary > 0 ? 1 : 0;
        blocked += s.involuntary == 0 && s.voluntary > 0 ? 1 : 0;
    }
    std::printf("  %-40s slowest wall/CPU us: %s; of all, %zu preempted, %zu blocked\n", "",
                qPrintable(slowest.join(QStringLiteral(", "))), preempted, blocked);
    if (ended() < warmUp + counted)
        std::printf("  !! %d of %d presses ended\n", ended(), warmUp + counted);
}

void readThreadCase(const char* what, const QString& origin, Role role, bool trusted = false) {
    Floor floor;
    PtyDevice device;
    auto m = managerFor(device.slavePath(), origin, {}, trusted);
    int settled = 0;
    QObject::connect(m.get(), &SerialPortManager::pressSettled,
                     [&](const NotificationOutcome&) { ++settled; });
    timeReadThread(
        what, role, device, [&] { return settled; }, floor.ok() ? &floor : nullptr);
}

void floorCase() {
    Floor floor;
    if (!floor.ok()) {
        std::printf("  !! the floor could not be set up\n");
        return;
    }
    timeReadThread("the floor (a thread that only sends)", Role::floor, floor.device(),
                   [&] { return floor.answered(); });
}

void readThread() {
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("Read thread: a \"1\" every 20 ms, its time per press from the read's return to "
                "the next poll (target: p99 <= 200 us, max <= 1 ms), and the part of it the "
                "thread ran (CPU); load average %.2f %.2f %.2f\n",
                load[0], load[1], load[2]);
    floorCase();
    {
        ThreadedHttpServer server;
        readThreadCase("a server that answers at once", server.origin(), Role::sendsAtOnce);
    }
    {
        HttpTestServer server;
        server.setDefaultResponse(
            {.body = R"({"player":"Blue","clientsNotified":3})", .delay = 35ms});
        readThreadCase("a slow server (35 ms an answer)", server.origin(), Role::other);
    }
    {
        HttpTestServer server(HttpTestServer::Transport::trustedTls);
        server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":3})",
                                   .headers = {{"Connection", "close"}}});
        readThreadCase("https, a new connection for every press", server.origin(), Role::other,
                       true);
    }
    {
        HttpTestServer server(HttpTestServer::Transport::untrustedTls);
        readThreadCase("https whose handshake fails", server.origin(), Role::other);
    }
    {
        HttpTestServer server;
        const QByteArray blue = R"({"player":"Blue","clientsNotified":3})";
        server.setDefaultResponse({.body = blue + QByteArray(1024 * 1024 - blue.size(), ' ')});
        readThreadCase("a 1 MiB answer", server.origin(), Role::sendsAtOnce);
    }
}

// --- a stuck button ---

void stuckButton(bool requests, std::chrono::seconds duration) {
    ThreadedHttpServer server(ThreadedHttpServer::blueAnswer, ThreadedHttpServer::Keep::count);
    QTemporaryDir recordDir;
    PtyDevice device;
    SerialPortManager::Options options;
    options.pressRecordDirectory = recordDir.path();
    auto m = managerFor(device.slavePath(), server.origin(), options);
    m->setMakeApiRequest(requests);
    quint64 ended = 0;
    QObject::connect(m.get(), &SerialPortManager::pressSettled,
                     [&](const NotificationOutcome& outcome) { ended += outcome.presses; });
    const long before = statusKiB("VmRSS:");
    long peak = before;
    std::vector<long> every5s; // resident every 5 s: memory that stays bounded levels off
    std::atomic<bool> writing{true};
    std::atomic<quint64> written{0};
    std::thread writer([&] {
        const QByteArray chunk(4096, '1');
        const auto end = Clock::now() + duration;
        while (Clock::now() < end && device.write(chunk))
            written += quint64(chunk.size());
        writing = false;
    });
    QTimer sample;
    const auto start = Clock::now();
    QObject::connect(&sample, &QTimer::timeout, [&] {
        const long now = statusKiB("VmRSS:");
        peak = std::max(peak, now);
        if (Clock::now() - start >= 5s * double(every5s.size() + 1))
            every5s.push_back(now);
    });
    sample.start(250);
    runUntil([&] { return !writing; }, duration + 30s);
    writer.join();
    runUntil([&] { return ended >= written; }, 120s);
    sample.stop();
    const double seconds = std::chrono::duration<double>(duration).count();
    const long after = statusKiB("VmRSS:");
    std::printf("  requests %-3s  %.0f presses/s read (%llu in %.0f s), %llu ended%s, %llu "
                "server requests\n",
                requests ? "on" : "off", double(written.load()) / seconds,
                static_cast<unsigned long long>(written.load()), seconds,
                static_cast<unsigned long long>(ended),
                ended == written ? "" : "  !! not every press ended",
                static_cast<unsigned long long>(server.arrivalCount()));
    QStringList levels;
    for (const long kib : every5s)
        levels << QString::number(kib / 1024);
    std::printf(
        "                 resident %ld MiB before, every 5 s: %s MiB, peak %ld MiB, %ld MiB "
        "at the end (target: levels off)\n",
        before / 1024, qPrintable(levels.join(u' ')), peak / 1024, after / 1024);
}

// --- the soak ---

// A server on 127.0.0.1 with a thread of its own that misbehaves now and then, and can be
// restarted on the same port. It counts the distinct Idempotency-Keys it has read.
class SoakServer {
public:
    SoakServer() {
        listen(0);
        m_thread = std::thread([this] { serve(); });
    }
    ~SoakServer() {
        m_stop = true;
        m_thread.join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    // Closes everything for `down`, then listens again on the same port.
    void restart(std::chrono::milliseconds down) { m_restartFor = int(down.count()); }
    size_t distinctKeys() {
        std::lock_guard guard(m_mutex);
        return m_keys.size();
    }
    size_t requests() const { return m_requests; }
    size_t restarts() const { return m_restarts; }

private:
    void listen(quint16 port) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }

    bool pending(int fd, int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0;
    }

    void serve() {
        std::mt19937 random(7);
        int client = -1;
        std::string buffer;
        while (!m_stop) {
            if (const int down = m_restartFor.exchange(0); down > 0) {
                if (client >= 0)
                    ::close(client);
                client = -1;
                ::close(m_listener);
                std::this_thread::sleep_for(std::chrono::milliseconds(down));
                listen(m_port);
                ++m_restarts;
            }
            if (client < 0) {
                if (pending(m_listener, 20)) {
                    client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                    buffer.clear();
                }
                continue;
            }
            if (!pending(client, 20))
                continue;
            char chunk[4096];
            const ssize_t n = ::read(client, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(client);
                client = -1;
                continue;
            }
            buffer.append(chunk, size_t(n));
            size_t end;
            while (client >= 0 && (end = buffer.find("\r\n\r\n")) != std::string::npos) {
                const std::string head = buffer.substr(0, end);
                buffer.erase(0, end + 4);
                ++m_requests;
                const size_t key = head.find("Idempotency-Key: ");
                if (key != std::string::npos) {
                    const size_t from = key + 17;
                    std::lock_guard guard(m_mutex);
                    m_keys.insert(head.substr(from, head.find("\r\n", from) - from));
                }
                const int roll = int(random() % 100);
                if (roll < 4) { // reset
                    linger hard{1, 0};
                    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    ::close(client);
                    client = -1;
                    break;
                }
                if (roll < 8) { // closed without an answer
                    ::close(client);
                    client = -1;
                    break;
                }
                if (roll < 9) { // read, and never answered: the press times out
                    m_stalled.push_back(client);
                    client = -1;
                    break;
                }
                if (roll < 16) // slow
                    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 250));
                const std::string body = R"({"player":"Blue","clientsNotified":1})";
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
                [[maybe_unused]] auto w = ::write(client, answer.data(), answer.size());
            }
        }
        if (client >= 0)
            ::close(client);
        for (const int stalled : m_stalled)
            ::close(stalled);
    }

    std::vector<int> m_stalled; // connections left without an answer
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_restartFor{0};
    std::atomic<size_t> m_requests{0};
    std::atomic<size_t> m_restarts{0};
    std::mutex m_mutex;
    std::set<std::string> m_keys;
    std::thread m_thread;
};

// The box behind a stable path, as udev keeps one: a link that each new pty takes over.
class Box {
public:
    Box() { plug(); }
    const QString& path() const { return m_path; }
    bool write(const QByteArray& bytes) {
        std::lock_guard guard(m_mutex);
        return m_device && m_device->write(bytes);
    }
    void plug() {
        std::lock_guard guard(m_mutex);
        m_device = std::make_unique<PtyDevice>();
        point(m_device->slavePath());
    }
    void unplug() {
        std::lock_guard guard(m_mutex);
        point(m_dir.filePath(QStringLiteral("unplugged")));
        m_device.reset();
    }

private:
    void point(const QString& target) {
        const QString fresh = m_path + QStringLiteral(".new");
        QFile::remove(fresh);
        QFile::link(target, fresh);
        std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(m_path).constData());
    }
    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath(QStringLiteral("buzzer"));
    std::mutex m_mutex;
    std::unique_ptr<PtyDevice> m_device;
};

void soak(std::chrono::seconds duration) {
    std::printf("Soak: %lld s of presses at random intervals (5-150 ms), with unplugs, server "
                "restarts, slow answers, resets and answers that never come (2 s deadline)\n",
                static_cast<long long>(duration.count()));
    SoakServer server;
    Box box;
    QTemporaryDir recordDir;
    SerialPortManager::Options options;
    options.pressRecordDirectory = recordDir.path();
    options.reconnectInterval = 50ms;
    options.transferTimeout = 2s; // so that answers that never come are given up in the run
    options.hotplugEvents = false;
    auto m = managerFor(box.path(), server.origin(), options);

    std::vector<quint64> read;
    std::vector<quint64> settled; // each press's id, for runs each of theirs
    quint64 outcomeLines = 0, sent = 0, resent = 0, runs = 0;
    QObject::connect(m.get(), &SerialPortManager::pressRead,
                     [&](const PressEvent& press) { read.push_back(press.sequence); });
    QObject::connect(m.get(), &SerialPortManager::pressSettled,
                     [&](const NotificationOutcome& outcome) {
                         for (quint64 i = 0; i < outcome.presses; ++i)
                             settled.push_back(outcome.press.id + i);
                         runs += outcome.presses > 1 ? 1 : 0;
                         sent += outcome.sends > 0 ? 1 : 0;
                         resent += outcome.sends > 1 ? 1 : 0;
                     });
    // A held button's repeats that ended alike share a line, which counts them.
    const QRegularExpression together(
        QStringLiteral("^Received: '.' \\(0x..\\) (\\d+) times in .*: -> (Server |Fetch failed)"));
    QObject::connect(m.get(), &SerialPortManager::logEntryAppended, [&] {
        const QString& line = m->logEntries().back().message;
        // A press's first line; a server error's reason and a resend's note follow it.
        if (line.startsWith(u"-> Server ") || line.startsWith(u"-> Fetch failed"))
            ++outcomeLines;
        else if (const auto match = together.match(line); match.hasMatch())
            outcomeLines += match.captured(1).toULongLong();
    });

    std::atomic<bool> running{true};
    std::atomic<quint64> written{0}, unplugs{0};
    std::thread driver([&] {
        std::mt19937 random(11);
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 146));
            const int roll = int(random() % 1000);
            if (roll < 12) {
                box.unplug();
                ++unplugs;
                std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
                box.plug();
            } else if (roll < 24) {
                server.restart(std::chrono::milliseconds(200 + random() % 800));
            } else if (box.write(random() % 2 ? "1" : "2")) {
                ++written;
            }
        }
        running = false;
    });
    runUntil([&] { return !running; }, duration + 60s);
    driver.join();
    // Everything read has ended once the ids settled catch up with those read.
    runUntil([&] { return settled.size() >= read.size(); }, 90s);
    m.reset(); // quitting: whatever is still out is recorded as cancelled

    // The columns are found by their names in the header.
    const QStringList header = PressRecord::header.split(u',');
    const qsizetype idColumn = header.indexOf(QStringLiteral("press_id"));
    const qsizetype pressesColumn = header.indexOf(QStringLiteral("presses"));
    QList<QStringList> rows;
    for (const QString& name : QDir(recordDir.path()).entryList({QStringLiteral("*.csv")})) {
        QFile file(recordDir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            rows += parseCsv(QString::fromUtf8(file.readAll())).mid(1);
    }
    bool rowsInOrder = true;
    quint64 rowPresses = 0, previous = 0;
    for (const QStringList& row : rows) {
        const quint64 id = row.value(idColumn).section(u'-', -1).toULongLong();
        const quint64 presses = row.value(pressesColumn).toULongLong();
        // A row's first press; a held button's rows of one stretch may share the ids between.
        rowsInOrder = rowsInOrder && id > previous;
        previous = id;
        rowPresses += presses;
    }
    const bool inOrder = settled == read;
    std::printf("  %llu presses written, %zu read, %llu unplugs, %zu server restarts, %zu "
                "requests at the server\n",
                static_cast<unsigned long long>(written.load()), read.size(),
                static_cast<unsigned long long>(unplugs.load()), server.restarts(),
                server.requests());
    std::printf("  every press read ended once, in press order: %s (%zu ended, %llu runs)\n",
                inOrder ? "yes" : "!! no", settled.size(), static_cast<unsigned long long>(runs));
    std::printf("  one outcome line each: %s (%llu lines)\n",
                outcomeLines == settled.size() ? "yes" : "!! no",
                static_cast<unsigned long long>(outcomeLines));
    std::printf("  one record row each, in order: %s (%llu presses in %lld rows)\n",
                rowPresses == read.size() && rowsInOrder ? "yes" : "!! no",
                static_cast<unsigned long long>(rowPresses), static_cast<long long>(rows.size()));
    std::printf("  distinct press ids at the server %zu, presses sent %llu (%llu sent twice): "
                "%s\n",
                server.distinctKeys(), static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(resent),
                server.distinctKeys() == sent ? "equal" : "!! not equal");
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const QStringList chosen = app.arguments().mid(1);
    auto wanted = [&](const char* name) {
        return chosen.isEmpty() || chosen.contains(QLatin1String(name));
    };
    if (wanted("read"))
        readThread();
    if (wanted("stuck")) {
        bool ok = false;
        const int seconds = qEnvironmentVariableIntValue("TAPWARDEN_STUCK_SECONDS", &ok);
        const auto each = std::chrono::seconds(ok && seconds > 0 ? seconds : 60);
        std::printf("Stuck button: \"1\" as fast as the pseudo-terminal takes it, %lld s each "
                    "(TAPWARDEN_STUCK_SECONDS)\n",
                    static_cast<long long>(each.count()));
        stuckButton(false, each);
        stuckButton(true, each);
    }
    if (wanted("soak")) {
        bool ok = false;
        const int seconds = qEnvironmentVariableIntValue("TAPWARDEN_SOAK_SECONDS", &ok);
        soak(std::chrono::seconds(ok && seconds > 0 ? seconds : 60));
    }
    return 0;
}

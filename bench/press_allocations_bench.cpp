// How many times the heap is asked for memory per press: on the read thread, between the read
// that brought a press and the thread's next wait for the device, with the part asked for inside
// the notifier (ServerNotifier: the request, the queue) and the sound (SoundTrigger::play) told
// apart from the rest (the read loop, the decoding, the manager's read handler and inbox); and on
// the main thread, for all it does with the press (its line, its outcome, its record row), per
// press. A "1" every 10 ms to a manager on a pseudo-terminal, requests to a server on 127.0.0.1
// that answers at once, and then with requests off. Prints figures; nothing here fails.
//
// malloc(), calloc(), realloc() and the aligned allocations are this program's own, counting
// and passing on to the C library's; read() and poll(), and the notifier's and the sound's calls,
// go through wrappers (--wrap) that tell the read thread's presses apart.
#include "Figures.h"
#include "RunUntil.h"
#include "base/PressOutcome.h"
#include "manager/SerialPortManager.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"
#include "support/ThreadedHttpServer.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <pthread.h>

using namespace std::chrono_literals;

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

// Each thread's requests to the heap, and those made inside the notifier or the sound.
thread_local unsigned long t_allocations = 0;
thread_local unsigned long t_inReactions = 0;
thread_local int t_reactionDepth = 0;
std::atomic<bool> g_counting{false};

inline void counted() {
    if (!g_counting.load(std::memory_order_relaxed))
        return;
    ++t_allocations;
    if (t_reactionDepth > 0)
        ++t_inReactions;
}

} // namespace

extern "C" {
void* malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    counted();
    return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
    counted();
    return __libc_realloc(pointer, size);
}
void free(void* pointer) {
    __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    counted();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : ENOMEM;
}
}

namespace {

struct ReadSample {
    unsigned long all = 0;
    unsigned long inReactions = 0;
};

std::mutex g_lock;
std::vector<ReadSample> g_samples; // under g_lock
std::atomic<unsigned long> g_mainAllocations{0};

bool onReadThread() {
    thread_local int known = -1;
    if (known < 0) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        if (std::string(name) != "tapwarden-read")
            return false; // asked again later: the thread may not be named yet
        known = 1;
    }
    return known == 1;
}

thread_local int t_readFd = -1;
thread_local ReadSample t_atRead;

// Around the notifier's and the sound's entry points.
struct InReactions {
    InReactions() { ++t_reactionDepth; }
    ~InReactions() { --t_reactionDepth; }
};

} // namespace

extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);
extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    const ssize_t n = __real_read(fd, buffer, count);
    if (n > 0 && g_counting.load(std::memory_order_relaxed) && t_reactionDepth == 0 &&
        onReadThread()) {
        t_atRead = {t_allocations, t_inReactions};
        t_readFd = fd;
    }
    return n;
}

extern "C" int __real_poll(pollfd* fds, nfds_t count, int timeout);
extern "C" int __wrap_poll(pollfd* fds, nfds_t count, int timeout) {
    if (t_readFd >= 0 && count > 0 && fds[0].fd == t_readFd && onReadThread()) {
        t_readFd = -1;
        const ReadSample sample{t_allocations - t_atRead.all, t_inReactions - t_atRead.inReactions};
        std::lock_guard guard(g_lock);
        g_samples.push_back(sample);
    }
    return __real_poll(fds, count, timeout);
}

class CancellationToken;
class ServerNotifier;
class SoundTrigger;

#define NOTIFY _ZN14ServerNotifier6notifyERK5PressRK10QByteArrayRK7LogLinePK17CancellationToken
#define NOT_SENT _ZN14ServerNotifier7notSentERK5Press
#define PLAY _ZN12SoundTrigger4playEv
#define REAL(name) REAL_(name)
#define REAL_(name) __real_##name
#define WRAP(name) WRAP_(name)
#define WRAP_(name) __wrap_##name

extern "C" void REAL(NOTIFY)(ServerNotifier*, const Press&, const QByteArray&, const LogLine&,
                             const CancellationToken*);
extern "C" void WRAP(NOTIFY)(ServerNotifier* notifier, const Press& press, const QByteArray& url,
                             const LogLine& invalid, const CancellationToken* stopped) {
    const InReactions inside;
    REAL(NOTIFY)(notifier, press, url, invalid, stopped);
}
extern "C" void REAL(NOT_SENT)(ServerNotifier*, const Press&);
extern "C" void WRAP(NOT_SENT)(ServerNotifier* notifier, const Press& press) {
    const InReactions inside;
    REAL(NOT_SENT)(notifier, press);
}
extern "C" void REAL(PLAY)(SoundTrigger*);
extern "C" void WRAP(PLAY)(SoundTrigger* trigger) {
    const InReactions inside;
    REAL(PLAY)(trigger);
}

namespace {

constexpr int warmUp = 30;
constexpr int measured = 300;

void printCounts(const char* what, std::vector<double> values) {
    if (values.empty())
        return;
    const Quantiles q = quantiles(values);
    std::printf("    %-44s median %5.1f  p99 %5.1f  max %5.1f\n", what, q.p50, q.p99, q.max);
}

void pressesAt(bool requests, bool sound, const PulseAudioServer& pulse) {
    std::printf("A \"1\" every 10 ms, %d presses after %d not counted, requests %s, sound %s\n",
                measured, warmUp, requests ? "to a server that answers at once" : "off",
                sound ? "on" : "off");
    ThreadedHttpServer server(ThreadedHttpServer::blueAnswer, ThreadedHttpServer::Keep::count);
    PtyDevice device;
    QTemporaryDir recordDir;
    SerialPortManager::Options options;
    options.portSource = [path = device.slavePath()] { return QStringList{path}; };
    options.pressRecordDirectory = recordDir.path();
    SerialPortManager m(options);
    m.setPlaySoundLocally(sound && pulse.isRunning());
    m.setMakeApiRequest(requests);
    m.setUrlPrefix(server.origin());
    m.refreshPorts();
    m.connect();
    quint64 settled = 0;
    QObject::connect(&m, &SerialPortManager::pressSettled,
                     [&](const NotificationOutcome& outcome) { settled += outcome.presses; });
    runUntil([] { return false; }, 300ms); // the sound prepared, the connection idle

    const auto press = [&](int count) {
        const quint64 until = settled + quint64(count);
        std::thread writer([&] {
            for (int i = 0; i < count; ++i) {
                std::this_thread::sleep_for(10ms);
                device.write("1");
            }
        });
        runUntil([&] { return settled >= until; }, std::chrono::seconds(30));
        writer.join();
    };
    g_counting = true;
    press(warmUp);
    {
        std::lock_guard guard(g_lock);
        g_samples.clear();
    }
    const unsigned long mainBefore = t_allocations;
    press(measured);
    const unsigned long mainAllocations = t_allocations - mainBefore;
    g_counting = false;

    std::vector<double> all, reactions, rest;
    {
        std::lock_guard guard(g_lock);
        for (const ReadSample& sample : g_samples) {
            all.push_back(double(sample.all));
            reactions.push_back(double(sample.inReactions));
            rest.push_back(double(sample.all - sample.inReactions));
        }
    }
    std::printf("  read thread, per press (%zu reads):\n", all.size());
    printCounts("all", all);
    printCounts("in the notifier and the sound", reactions);
    printCounts("the rest: reading, decoding, handing on", rest);
    std::printf("  main thread, per press: %.1f (%lu for %d presses)\n",
                double(mainAllocations) / measured, mainAllocations, measured);
}

} // namespace

int main(int argc, char* argv[]) {
    PulseAudioServer pulse; // before the application: the sound finds its server once
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Heap allocations per press\n");
    pressesAt(true, true, pulse);
    pressesAt(false, false, pulse);
    return 0;
}

// What a byte flood costs the program as a whole, beside GTKTerm in the same run: each program is
// started on a pseudo-terminal of its own (the windows under Xvfb, or offscreen where Xvfb is
// missing) with settings of its own; Tapwarden with its sound into a private PulseAudio server
// and its requests to a server on 127.0.0.1 that answers at once, as at a quiz. 2 MB of
// printable ASCII (the presses "1" and "2" among them, two bytes in 95) are written into the
// device as fast as it takes them, and the program is watched until it is idle again. Printed
// for each program and flood, the median of the runs and their range:
//
//   done      the bytes over the time from the first write to the end of the program's work
//             (the last 5 ms in which it ran more than a tenth of a core), in MB/s
//   CPU       the time all its threads ran from the first write to that end, per MB
//   resident  its RSS once it is idle after start, connected to the device, and once it is
//             idle again after the flood
//
// and, once for the window and once headless, what the memory at start is made of (by mapping)
// and what the sound and the requests add to it. Nothing here fails.
//
//   tapwarden_flood_bench [--program PATH] [--runs N] [--megabytes N]
//                         [--only window|headless|gtkterm]...
//
// PATH is the tapwarden measured, by default the one built beside this benchmark: another
// build's (an older version's) is measured the same way. GTKTerm runs with
// tapwarden_gtkterm_shim preloaded, without which it will not keep a pseudo-terminal open.
#include "support/ChildProcess.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"
#include "support/ThreadedHttpServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The time all threads of `pid` have run, in seconds (schedstat: nanoseconds).
// The same by thread, under the threads' names; the main thread's is "main".
QMap<QString, double> cpuByThread(pid_t pid) {
    QMap<QString, double> out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task + QStringLiteral("/schedstat")));
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        const QString name = task.toLong() == pid ? QStringLiteral("main")
                                                  : QString::fromUtf8(comm.readAll().trimmed());
        out[name] += stat.readAll().split(' ').value(0).toDouble() / 1e9;
    }
    return out;
}

long residentKiB(pid_t pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Whether `pid` runs and is no zombie.
bool running(pid_t pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.size() > close + 2 && text[close + 2] != 'Z';
}

bool holdsOpen(pid_t pid, const QString& path) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == path)
            return true;
    return false;
}

// The resident memory of `pid` by what is mapped: each library and file by name, the heap and
// the other anonymous memory, the sound server's shared memory.
QMap<QString, long> residentByMapping(pid_t pid) {
    QMap<QString, long> out;
    QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!smaps.open(QIODevice::ReadOnly))
        return out;
    QString current;
    for (const QByteArray& line : smaps.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields[0].contains('-') && !fields[0].endsWith(':')) {
            const QString path = fields.size() >= 6 ? QString::fromLocal8Bit(fields[5]) : QString();
            if (path.isEmpty())
                current = QStringLiteral("anonymous (thread stacks, arenas, Qt's and the "
                                         "libraries' own)");
            else if (path == QLatin1String("[heap]"))
                current = QStringLiteral("[heap] (the main thread's malloc)");
            else if (path.startsWith(QLatin1String("[")))
                current = path;
            else if (path.contains(QLatin1String("pulse-shm")) ||
                     path.startsWith(QLatin1String("/memfd:pulseaudio")))
                current = QStringLiteral("the sound server's shared memory");
            else if (path.endsWith(QLatin1String(".ttf")) || path.endsWith(QLatin1String(".otf")) ||
                     path.contains(QLatin1String("fontconfig")))
                current = QStringLiteral("fonts and their caches");
            else
                current = QFileInfo(path).fileName();
        } else if (line.startsWith("Rss:")) {
            out[current] += line.mid(4).trimmed().split(' ').first().toLong();
        }
    }
    return out;
}

// Samples a program's CPU time every 5 ms until it has run less than a hundredth of a core
// for `quiet`; notes the last sample in which it ran more than a tenth of one: the end of its
// work.
struct Watch {
    static constexpr auto period = 5ms;
    pid_t pid = -1;
    Clock::time_point lastBusy;
    double cpuAtLastBusy = 0;
    QMap<QString, double> threadsAtLastBusy;

    bool untilIdle(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
        const double periodSeconds = std::chrono::duration<double>(period).count();
        const auto deadline = Clock::now() + timeout;
        auto quietSince = Clock::now();
        threadsAtLastBusy = cpuByThread(pid);
        double quietCpu = total(threadsAtLastBusy);
        double previous = quietCpu;
        lastBusy = quietSince;
        cpuAtLastBusy = quietCpu;
        while (Clock::now() < deadline && running(pid)) {
            std::this_thread::sleep_for(period);
            const auto now = Clock::now();
            const QMap<QString, double> threads = cpuByThread(pid);
            const double cpu = total(threads);
            if (cpu - previous > 0.1 * periodSeconds) {
                lastBusy = now;
                cpuAtLastBusy = cpu;
                threadsAtLastBusy = threads;
            }
            previous = cpu;
            const double span = std::chrono::duration<double>(now - quietSince).count();
            if (cpu - quietCpu > 0.01 * std::max(span, 0.2)) {
                quietSince = now;
                quietCpu = cpu;
            } else if (now - quietSince >= quiet) {
                return true;
            }
        }
        return false;
    }

    static double total(const QMap<QString, double>& threads) {
        double sum = 0;
        for (const double seconds : threads)
            sum += seconds;
        return sum;
    }
};

// A virtual X server for the windows; none where Xvfb is not installed.
class VirtualDisplay {
public:
    VirtualDisplay() {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        int ends[2];
        if (xvfb.isEmpty() || ::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_pid = childprocess::spawn({xvfb.toStdString(), "-displayfd", "1", "-screen", "0",
                                     "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                                    environment(), ends[1], STDERR_FILENO);
        ::close(ends[1]);
        pollfd p{ends[0], POLLIN, 0};
        QByteArray number;
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && !number.endsWith('\n') && ::poll(&p, 1, 1000) > 0) {
            char c;
            if (::read(ends[0], &c, 1) != 1)
                break;
            number.append(c);
        }
        ::close(ends[0]);
        if (number.trimmed().isEmpty()) {
            childprocess::stop(m_pid, 1000ms);
            m_pid = -1;
            return;
        }
        m_display = ':' + number.trimmed();
    }
    ~VirtualDisplay() { childprocess::stop(m_pid, 2000ms); }
    // ":N", empty when there is none.
    const QByteArray& display() const { return m_display; }

    static std::vector<std::string> environment() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        return env;
    }

private:
    pid_t m_pid = -1;
    QByteArray m_display;
};

struct Program {
    QString name;
    std::vector<std::string> args; // "{port}" stands for the device's path
    bool window = false;
    bool gtkterm = false;
};

struct Run {
    bool ok = false;
    QString failure;
    double seconds = 0;
    double cpu = 0;
    QMap<QString, double> threads; // their part of `cpu`
    long idleKiB = -1;
    long afterKiB = -1;
    QMap<QString, long> mappings; // at start, when asked for
};

// Printable ASCII, in order, over and over; with `lines`, 37 of them and CR LF: 39-byte lines.
QByteArray floodBytes(bool lines, qsizetype size) {
    QByteArray printable;
    for (char c = ' '; c <= '~'; ++c)
        printable.append(c);
    QByteArray out;
    out.reserve(size);
    qsizetype i = 0;
    while (out.size() < size) {
        if (lines && out.size() % 39 == 37)
            out.append("\r\n");
        else
            out.append(printable[i++ % printable.size()]);
    }
    out.truncate(size);
    return out;
}

// This environment, with a home, settings, data and runtime directories in `home`, the display
// (or the offscreen platform) and no session bus, for a program started afresh.
std::vector<std::string> environmentFor(const QString& home, const QByteArray& display,
                                        bool window) {
    std::vector<std::string> env;
    for (const std::string& entry : VirtualDisplay::environment()) {
        static const char* const dropped[] = {
            "HOME=",   "XDG_",         "DISPLAY=",   "WAYLAND_DISPLAY=",
            "QT_QPA_", "DBUS_SESSION", "XAUTHORITY="};
        if (std::none_of(std::begin(dropped), std::end(dropped),
                         [&](const char* prefix) { return entry.starts_with(prefix); }))
            env.push_back(entry);
    }
    for (const char* dir : {"config", "data", "run"})
        QDir(home).mkpath(QLatin1String(dir));
    ::chmod(QFile::encodeName(home + QStringLiteral("/run")).constData(), 0700);
    env.push_back("HOME=" + home.toStdString());
    env.push_back("XDG_CONFIG_HOME=" + home.toStdString() + "/config");
    env.push_back("XDG_DATA_HOME=" + home.toStdString() + "/data");
    env.push_back("XDG_RUNTIME_DIR=" + home.toStdString() + "/run");
    if (window && !display.isEmpty()) {
        env.push_back("DISPLAY=" + display.toStdString());
        env.push_back("QT_QPA_PLATFORM=xcb");
    } else if (window) {
        env.push_back("QT_QPA_PLATFORM=offscreen");
    }
    return env;
}

// Drains a program's output as a terminal or the journal would, so that it never blocks.
class OutputSink {
public:
    OutputSink() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        m_read = ends[0];
        m_write = ends[1];
        m_thread = std::thread([this] {
            char buffer[65536];
            while (::read(m_read, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~OutputSink() {
        if (m_write >= 0)
            ::close(m_write);
        if (m_thread.joinable())
            m_thread.join();
        if (m_read >= 0)
            ::close(m_read);
    }
    int fd() const { return m_write; }
    // Once the program that writes into it has gone.
    void closeWriteEnd() {
        if (m_write >= 0)
            ::close(m_write);
        m_write = -1;
    }

private:
    int m_read = -1;
    int m_write = -1;
    std::thread m_thread;
};

// Where the shim that GTKTerm needs on a pseudo-terminal is built.
QString gtktermShim() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/libtapwarden_gtkterm_shim.so");
}

// GTKTerm's settings for `port` as it writes them itself (without a file it asks, in a dialog,
// to acknowledge the one it makes): its defaults.
void writeGtktermSettings(const QString& home, const QString& port) {
    QDir(home).mkpath(QStringLiteral("config")); // XDG_CONFIG_HOME
    QFile file(home + QStringLiteral("/config/.gtktermrc"));
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write("[default]\nport\t= " + QFile::encodeName(port) +
               "\nspeed\t= 115200\nbits\t= 8\nstopbits\t= 1\nparity\t= none\nflow\t= none\n"
               "wait_delay\t= 0\nwait_char\t= -1\nrs485_rts_time_before_tx\t= 30\n"
               "rs485_rts_time_after_tx\t= 30\necho\t= False\ncrlfauto\t= False\n"
               "timestamp\t= False\nfont\t= \"Monospace 12\"\nterm_block_cursor\t= True\n"
               "term_rows\t= 80\nterm_columns\t= 25\nterm_scrollback\t= 10000\n"
               "term_visual_bell\t= True\nterm_foreground_red\t= 0.660000\n"
               "term_foreground_blue\t= 0.660000\nterm_foreground_green\t= 0.660000\n"
               "term_foreground_alpha\t= 1.000000\nterm_background_red\t= 0.000000\n"
               "term_background_blue\t= 0.000000\nterm_background_green\t= 0.000000\n"
               "term_background_alpha\t= 1.000000\n\n");
}

Run measure(const Program& program, const QByteArray& display, const QByteArray& flood,
            bool mappings) {
    Run run;
    QTemporaryDir home;
    PtyDevice device;
    std::vector<std::string> args;
    for (const std::string& arg : program.args)
        args.push_back(arg == "{port}" ? device.slavePath().toStdString() : arg);
    std::vector<std::string> env = environmentFor(home.path(), display, program.window);
    if (program.gtkterm) { // after environmentFor(), which makes the settings' folder
        writeGtktermSettings(home.path(), device.slavePath());
        env.push_back("LD_PRELOAD=" + gtktermShim().toStdString());
    }
    OutputSink output;
    const pid_t pid = childprocess::spawn(args, env, output.fd(), output.fd());
    output.closeWriteEnd();
    const auto finish = qScopeGuard([&] { childprocess::stop(pid, 3000ms); });
    const auto opened = Clock::now() + 20s;
    while (Clock::now() < opened && running(pid) && !holdsOpen(pid, device.slavePath()))
        std::this_thread::sleep_for(10ms);
    if (!holdsOpen(pid, device.slavePath())) {
        run.failure = QStringLiteral("it did not open the device");
        return run;
    }
    Watch watch;
    watch.pid = pid;
    if (!watch.untilIdle(1000ms, 30s)) {
        run.failure = QStringLiteral("it did not become idle after start");
        return run;
    }
    run.idleKiB = residentKiB(pid);
    if (mappings)
        run.mappings = residentByMapping(pid);

    const QMap<QString, double> threadsBefore = cpuByThread(pid);
    const double cpuBefore = Watch::total(threadsBefore);
    const auto start = Clock::now();
    if (!device.write(flood)) {
        run.failure = QStringLiteral("the device did not take the flood");
        return run;
    }
    if (!watch.untilIdle(500ms, 120s)) {
        run.failure = QStringLiteral("it did not become idle after the flood");
        return run;
    }
    if (device.unread() != 0) {
        run.failure = QStringLiteral("it left %1 bytes unread").arg(device.unread());
        return run;
    }
    run.seconds = std::chrono::duration<double>(watch.lastBusy - start).count();
    run.cpu = watch.cpuAtLastBusy - cpuBefore;
    for (auto it = watch.threadsAtLastBusy.cbegin(); it != watch.threadsAtLastBusy.cend(); ++it)
        run.threads[it.key()] = it.value() - threadsBefore.value(it.key());
    run.afterKiB = residentKiB(pid);
    run.ok = run.seconds > 0;
    return run;
}

// "median (least–most)" of the runs' values.
QString spread(std::vector<double> values, int decimals) {
    if (values.empty())
        return QStringLiteral("-");
    std::sort(values.begin(), values.end());
    const QString median = QString::number(values[values.size() / 2], 'f', decimals);
    if (values.size() == 1)
        return median;
    return QStringLiteral("%1 (%2-%3)")
        .arg(median, QString::number(values.front(), 'f', decimals),
             QString::number(values.back(), 'f', decimals));
}

void printRuns(const QString& name, const std::vector<Run>& runs, double megabytes) {
    std::vector<double> rates, cpus, idle, after;
    for (const Run& run : runs) {
        if (!run.ok) {
            std::printf("  %-26s !! %s\n", qPrintable(name), qPrintable(run.failure));
            continue;
        }
        rates.push_back(megabytes / run.seconds);
        cpus.push_back(run.cpu / megabytes);
        idle.push_back(double(run.idleKiB) / 1024);
        after.push_back(double(run.afterKiB) / 1024);
    }
    if (rates.empty())
        return;
    std::printf("  %-26s done %-22s MB/s  CPU %-22s s/MB  resident %s MiB idle, %s after\n",
                qPrintable(name), qPrintable(spread(rates, 2)), qPrintable(spread(cpus, 3)),
                qPrintable(spread(idle, 1)), qPrintable(spread(after, 1)));
    // Where it went, by thread: the medians of their shares, in CPU-s per MB.
    QMap<QString, std::vector<double>> threads;
    for (const Run& run : runs)
        if (run.ok)
            for (auto it = run.threads.cbegin(); it != run.threads.cend(); ++it)
                threads[it.key()].push_back(it.value() / megabytes);
    QStringList parts;
    for (auto it = threads.cbegin(); it != threads.cend(); ++it) {
        std::vector<double> values = it.value();
        std::sort(values.begin(), values.end());
        if (values.back() >= 0.0005)
            parts << QStringLiteral("%1 %2").arg(it.key()).arg(values[values.size() / 2], 0, 'f',
                                                               3);
    }
    std::printf("  %-26s by thread: %s\n", "", qPrintable(parts.join(QStringLiteral(", "))));
}

void printMappings(const QString& name, const Run& run) {
    if (!run.ok && run.idleKiB < 0)
        return;
    std::printf("  %s, idle after start: %.1f MiB resident, of it (KiB):\n", qPrintable(name),
                double(run.idleKiB) / 1024);
    std::vector<std::pair<long, QString>> parts;
    for (auto it = run.mappings.cbegin(); it != run.mappings.cend(); ++it)
        parts.emplace_back(it.value(), it.key());
    std::sort(parts.rbegin(), parts.rend());
    long rest = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i < 14)
            std::printf("    %7ld  %s\n", parts[i].first, qPrintable(parts[i].second));
        else
            rest += parts[i].first;
    }
    std::printf("    %7ld  the other %zu mappings\n", rest,
                parts.size() > 14 ? parts.size() - 14 : size_t(0));
}

} // namespace

int main(int argc, char* argv[]) {
    // The programs' sound goes to a private null sink, up before any of them starts.
    PulseAudioServer pulse;
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QStringList arguments = app.arguments().mid(1);
    QString tapwarden =
        QCoreApplication::applicationDirPath() + QStringLiteral("/../app/tapwarden");
    int runs = 3;
    double megabytes = 2;
    QStringList only;
    for (qsizetype i = 0; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--program"))
            tapwarden = arguments[i + 1];
        else if (arguments[i] == QLatin1String("--runs"))
            runs = std::max(1, arguments[i + 1].toInt());
        else if (arguments[i] == QLatin1String("--megabytes"))
            megabytes = std::max(0.1, arguments[i + 1].toDouble());
        else if (arguments[i] == QLatin1String("--only"))
            only << arguments[i + 1];
    }
    tapwarden = QFileInfo(tapwarden).absoluteFilePath();
    const auto wanted = [&](const char* name) {
        return only.isEmpty() || only.contains(QLatin1String(name));
    };

    const VirtualDisplay display;
    // Answers every press at once, as the game's server would; it counts them only.
    const ThreadedHttpServer server(ThreadedHttpServer::blueAnswer,
                                    ThreadedHttpServer::Keep::count);
    const std::string url = server.origin().toStdString();
    const QString gtkterm = QStandardPaths::findExecutable(QStringLiteral("gtkterm"));
    std::printf("Byte floods of %.0f MB into a pseudo-terminal, as fast as it takes them, until "
                "the program is idle again; %d runs each, median (least-most)\n",
                megabytes, runs);
    std::printf("  %s; windows %s; sound %s; requests to %s\n", qPrintable(tapwarden),
                display.display().isEmpty() ? "offscreen (no Xvfb)" : "under Xvfb",
                pulse.isRunning() ? "into a private PulseAudio" : "without an audio server",
                url.c_str());

    const std::string program = tapwarden.toStdString();
    std::vector<Program> programs;
    if (wanted("window"))
        programs.push_back({QStringLiteral("Tapwarden, window"),
                            {program, "--port", "{port}", "--url", url, "--connect"},
                            true});
    if (wanted("headless"))
        programs.push_back({QStringLiteral("Tapwarden, headless"),
                            {program, "--headless", "--port", "{port}", "--url", url}});
    if (wanted("gtkterm")) {
        if (gtkterm.isEmpty())
            std::printf("  GTKTerm is not installed (sudo apt-get install gtkterm): measured "
                        "without it\n");
        else if (display.display().isEmpty())
            std::printf("  GTKTerm needs Xvfb (sudo apt-get install xvfb): measured without it\n");
        else if (!QFileInfo::exists(gtktermShim()))
            std::printf("  %s is missing: GTKTerm measured without it\n",
                        qPrintable(gtktermShim()));
        else
            programs.push_back({QStringLiteral("GTKTerm"),
                                {gtkterm.toStdString(), "--port", "{port}", "--speed", "115200"},
                                true,
                                true});
    }

    const auto size = qsizetype(megabytes * 1e6);
    for (const bool lines : {false, true}) {
        std::printf("%s\n", lines ? "39-byte lines: 37 printable bytes, CR LF"
                                  : "Printable bytes without line ends");
        const QByteArray flood = floodBytes(lines, size);
        for (const Program& p : programs) {
            std::vector<Run> results;
            // Taken in turns would put a busy moment of the machine on one program alone.
            for (int i = 0; i < runs; ++i)
                results.push_back(measure(p, display.display(), flood, false));
            printRuns(p.name, results, megabytes);
        }
    }

    // Memory at start: by mapping, and what the sound and the requests add.
    std::printf("Memory at start, idle and connected to the device\n");
    const QByteArray none;
    for (const bool window : {true, false}) {
        if (!wanted(window ? "window" : "headless"))
            continue;
        std::vector<std::string> base{program, "--port", "{port}", "--url", url};
        base.push_back(window ? "--connect" : "--headless");
        const QString name =
            window ? QStringLiteral("Tapwarden, window") : QStringLiteral("Tapwarden, headless");
        const Run full = measure({name, base, window}, display.display(), none, true);
        printMappings(name, full);
        for (const auto& [extra, what] :
             std::vector<std::pair<std::vector<std::string>, const char*>>{
                 {{"--no-sound"}, "--no-sound"},
                 {{"--no-api"}, "--no-api"},
                 {{"--no-sound", "--no-api"}, "--no-sound --no-api"}}) {
            std::vector<std::string> args = base;
            args.insert(args.end(), extra.begin(), extra.end());
            const Run without = measure({name, args, window}, display.display(), none, false);
            if (without.idleKiB >= 0 && full.idleKiB >= 0)
                std::printf("    with %-20s %.1f MiB (%+.1f)\n", what,
                            double(without.idleKiB) / 1024,
                            double(without.idleKiB - full.idleKiB) / 1024);
        }
    }
    return 0;
}

/*
 * Runs a pulseaudio daemon and a parec child that records the null sink's monitor, and turns the
 * recorder's bytes into samples on demand. The constructor starts the daemon, then the recorder;
 * each step reports trouble through m_failure, and PULSE_SERVER is changed only if that stays
 * empty. A reader thread drains parec's pipe throughout and keeps samples only while record() has
 * m_capturing set; m_lock guards the flags and the buffer they share. The destructor ends the
 * recorder first, so that the pipe closes and the thread can be joined, then the daemon.
 */
#include "support/PulseAudioServer.h"

#include "support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTest>
#include <QtEndian>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int createLog(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  0600);
}

} // namespace

PulseAudioServer::PulseAudioServer() : m_dir(QDir::tempPath() + "/tapwarden-pulse-XXXXXX") {
    if (!m_dir.isValid()) {
        m_failure = QStringLiteral("no temporary directory for pulseaudio: ") + m_dir.errorString();
        return;
    }
    startDaemon();
    // m_daemon is set only once the socket has answered, so a positive pid means there is a server
    // for parec to connect to.
    if (m_daemon > 0)
        startRecorder();
    if (!m_failure.isEmpty())
        return;
    m_running = true;
    // Whether the variable was set is kept apart from its value, because qgetenv() gives an empty
    // array both for an unset variable and for an empty one.
    m_hadPreviousServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_previousServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QFile::encodeName(m_address));
}

void PulseAudioServer::startDaemon() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("pulseaudio"));
    if (program.isEmpty()) {
        m_failure = QStringLiteral("pulseaudio is not installed (Debian package pulseaudio)");
        return;
    }
    const std::string dir = QFile::encodeName(m_dir.path()).toStdString();
    const QByteArray socketPath = QFile::encodeName(m_dir.filePath(QStringLiteral("native")));
    // -n loads no default modules: no sound card, no suspend-on-idle, only the two modules
    // named here. As root pulseaudio merely warns ("This program is not intended to be run as
    // root (unless --system is specified)") and runs; it would also take real-time priority,
    // which a test daemon has no business doing.
    const std::vector<std::string> args = {
        QFile::encodeName(program).toStdString(),
        "-n",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "--use-pid-file=no",
        "--realtime=no",
        "--high-priority=no",
        "--log-target=stderr",
        "--load=module-native-protocol-unix socket=" + socketPath.toStdString(),
        "--load=module-null-sink sink_name=nullsink",
    };
    const int log = createLog(m_dir.filePath(QStringLiteral("pulseaudio.log")));
    if (log < 0) {
        m_failure = QStringLiteral("cannot create the pulseaudio log file");
        return;
    }
    const pid_t pid = childprocess::spawn(args, childprocess::privateEnvironment(dir), log, log);
    ::close(log);
    if (pid < 0) {
        m_failure =
            QStringLiteral("cannot start pulseaudio: ") + QString::fromLocal8Bit(strerror(errno));
        return;
    }

    const auto deadline = Clock::now() + 10s;
    // Looks every 20 ms. A daemon that has died is noticed and reaped by waitpid(), so the wait
    // ends at once instead of after 10 s; m_daemon is still -1 then, so pause() and resume() leave
    // the reaped pid alone.
    while (!childprocess::socketAnswers(socketPath)) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_failure = QStringLiteral("pulseaudio exited at start (%1 %2): %3")
                            .arg(WIFEXITED(status) ? "status" : "signal")
                            .arg(WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status))
                            .arg(logTail(QStringLiteral("pulseaudio.log")));
            return;
        }
        if (Clock::now() > deadline) {
            // The pid is not in m_daemon yet, so the destructor would not know of this child: it
            // has to be stopped here.
            childprocess::stop(pid, 0ms);
            m_failure = QStringLiteral("pulseaudio did not answer within 10 s: ") +
                        logTail(QStringLiteral("pulseaudio.log"));
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    m_daemon = pid;
    m_address = QStringLiteral("unix:") + QFile::decodeName(socketPath);
}

void PulseAudioServer::startRecorder() {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("parec"));
    if (program.isEmpty()) {
        m_failure = QStringLiteral("parec is not installed (Debian package pulseaudio-utils)");
        return;
    }
    // Low latency, so that what was played is in hand a few milliseconds later.
    const std::vector<std::string> args = {
        QFile::encodeName(program).toStdString(),
        "--server=" + QFile::encodeName(m_address).toStdString(),
        "--device=nullsink.monitor",
        "--raw",
        "--format=s16le",
        "--channels=1",
        "--rate=" + std::to_string(rate),
        "--latency-msec=10",
    };
    int pipe[2];
    const int log = createLog(m_dir.filePath(QStringLiteral("parec.log")));
    if (log < 0 || ::pipe2(pipe, O_CLOEXEC) != 0) {
        m_failure = QStringLiteral("cannot set up parec");
        if (log >= 0)
            ::close(log);
        return;
    }
    // The samples go into the pipe, parec's messages into the log. The parent's copy of the write
    // end is closed straight after, because the reader sees end of file only when no writer is
    // left; with it open, the join in the destructor would wait for ever.
    const pid_t pid = childprocess::spawn(
        args, childprocess::privateEnvironment(QFile::encodeName(m_dir.path()).toStdString()),
        pipe[1], log);
    ::close(pipe[1]);
    ::close(log);
    if (pid < 0) {
        ::close(pipe[0]);
        m_failure =
            QStringLiteral("cannot start parec: ") + QString::fromLocal8Bit(strerror(errno));
        return;
    }
    m_recorder = pid;
    // The thread owns the read end from here on and closes it itself. The descriptor is copied
    // into the lambda because the array is gone when this function returns.
    m_reader = std::thread([this, fd = pipe[0]] { readRecorder(fd); });

    // The monitor of an idle sink streams silence too, so first data means the recorder runs.
    const auto deadline = Clock::now() + 5s;
    // Ends at the first data, at parec's end or after 5 s. The lock is released before each sleep,
    // so that the reader can set the flags.
    while (Clock::now() < deadline) {
        {
            std::lock_guard guard(m_lock);
            if (m_heardFromRecorder || m_recorderEnded)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard guard(m_lock);
    if (!m_heardFromRecorder) {
        m_failure =
            QStringLiteral("parec recorded nothing: ") + logTail(QStringLiteral("parec.log"));
        ::kill(m_recorder, SIGTERM); // reaped, like the daemon, by the destructor
    }
}

// Runs on its own thread until read() reports end of file or an error. A sample's two bytes may
// arrive in different reads, so the first is carried over in `odd`: after a read of 3 bytes, the
// third waits for the next read. Bytes are paired even while nothing is captured; otherwise a
// capture could begin in the middle of a sample and join the wrong halves from there on.
void PulseAudioServer::readRecorder(int fd) {
    char chunk[4096];
    bool haveOdd = false;
    char odd = 0;
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard guard(m_lock);
        m_heardFromRecorder = true;
        for (ssize_t i = 0; i < n; ++i) {
            if (!haveOdd) {
                odd = chunk[i];
                haveOdd = true;
                continue;
            }
            haveOdd = false;
            if (m_capturing) {
                const char pair[2] = {odd, chunk[i]};
                // The low byte comes first, whatever the host's byte order: 0x34 then 0x12 gives
                // 0x1234, which is 4660.
                m_captured.push_back(qFromLittleEndian<qint16>(pair));
            }
        }
    }
    ::close(fd);
    // Lets startRecorder() stop waiting early and makes later calls of record() return at once.
    std::lock_guard guard(m_lock);
    m_recorderEnded = true;
}

PulseAudioServer::~PulseAudioServer() {
    resume(); // a stopped daemon would not act on SIGTERM
    childprocess::stop(m_recorder, 2s);
    if (m_reader.joinable())
        m_reader.join(); // the pipe ends with parec
    childprocess::stop(m_daemon, 3s);
    // PULSE_SERVER was changed only if the constructor got to its end, so only then is there
    // something to put back.
    if (m_running) {
        if (m_hadPreviousServer)
            qputenv("PULSE_SERVER", m_previousServer);
        else
            qunsetenv("PULSE_SERVER");
    }
}

void PulseAudioServer::pause() {
    // The test matters: m_daemon is -1 without a daemon, and kill() with -1 signals every process
    // this one may signal.
    if (m_daemon > 0)
        ::kill(m_daemon, SIGSTOP);
}

void PulseAudioServer::resume() {
    if (m_daemon > 0)
        ::kill(m_daemon, SIGCONT);
}

QString PulseAudioServer::logTail(const QString& name) const {
    return childprocess::logTail(m_dir.filePath(name));
}

std::vector<qint16> PulseAudioServer::record(std::chrono::milliseconds window,
                                             const std::function<void()>& during) {
    if (!isRunning()) {
        qWarning("PulseAudioServer::record: not running: %s", qPrintable(m_failure));
        return {};
    }
    {
        std::lock_guard guard(m_lock);
        if (m_recorderEnded) {
            qWarning("PulseAudioServer::record: parec has stopped: %s",
                     qPrintable(logTail(QStringLiteral("parec.log"))));
            return {};
        }
        // Leftovers go and capturing starts before `during` runs, so that the beginning of a sound
        // is kept. The lock is not held during the wait, or the reader could not add samples.
        m_captured.clear();
        m_capturing = true;
    }
    if (during)
        during();
    // A window of 1000 ms brings about 44100 samples, plus those that arrived while `during` ran.
    QTest::qWait(int(window.count()));
    std::lock_guard guard(m_lock);
    m_capturing = false;
    return std::exchange(m_captured, {});
}

// The samples 3 and -4 give sqrt((9 + 16) / 2), about 3.54. An empty span returns early, as it
// would divide by zero.
double PulseAudioServer::rms(std::span<const qint16> samples) {
    if (samples.empty())
        return 0;
    double sum = 0;
    for (const qint16 s : samples)
        sum += double(s) * s;
    return std::sqrt(sum / double(samples.size()));
}

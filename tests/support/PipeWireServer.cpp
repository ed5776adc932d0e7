/*
 * Brings up a private sound server for tests: a session bus, PipeWire, WirePlumber and the
 * PulseAudio front end, with their sockets and logs in a temporary directory. The constructor
 * starts them in order of dependence, loads a null sink with pactl, and finally points this
 * process's PULSE_SERVER at the new server. A step that fails leaves its reason in m_failure and
 * ends the constructor with m_running unset. The destructor stops whatever was started and puts
 * the variable back.
 */
#include "support/PipeWireServer.h"

#include "support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

} // namespace

PipeWireServer::PipeWireServer() : m_dir(QDir::tempPath() + "/tapwarden-pipewire-XXXXXX") {
    if (!m_dir.isValid()) {
        m_failure = QStringLiteral("no temporary directory for pipewire: ") + m_dir.errorString();
        return;
    }
    const std::string dir = QFile::encodeName(m_dir.path()).toStdString();
    m_environment = childprocess::privateEnvironment(dir);
    // Entries inherited for these two would lead the children to another bus or sound server. The
    // private bus gets its own entry once its daemon has been started.
    std::erase_if(m_environment, [](const std::string& entry) {
        return entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("PULSE_SERVER=");
    });

    // WirePlumber needs a session bus; a private one, so nothing of the user's is touched.
    const std::string bus = "unix:path=" + dir + "/bus";
    // With --nofork the daemon remains the process that was spawned, so the pid kept in m_children
    // is the one to stop.
    if (start(QStringLiteral("dbus-daemon"),
              {"--session", "--nofork", "--nopidfile", "--address=" + bus},
              QStringLiteral("dbus.log")) < 0)
        return;
    m_environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    // One deadline for all the waits together: if the bus takes 5 s, 10 s remain for the other
    // sockets.
    const auto deadline = Clock::now() + 15s;
    // A started process is not yet a ready one, so this polls until the socket answers. `what`
    // also names the log quoted on failure, "dbus" giving dbus.log, and so must agree with the log
    // name passed to start().
    const auto waitForSocket = [&](const QString& name, const char* what) {
        while (!childprocess::socketAnswers(QFile::encodeName(m_dir.filePath(name)))) {
            if (Clock::now() > deadline) {
                m_failure = QStringLiteral("%1 did not answer within 15 s: %2")
                                .arg(QLatin1String(what), logTail(QLatin1String(what) + ".log"));
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    };
    if (!waitForSocket(QStringLiteral("bus"), "dbus"))
        return;
    if (start(QStringLiteral("pipewire"), {}, QStringLiteral("pipewire.log")) < 0 ||
        !waitForSocket(QStringLiteral("pipewire-0"), "pipewire"))
        return;
    // WirePlumber is started without a wait of its own; the wait here is for the pulse socket,
    // which pactl and the tests connect to.
    if (start(QStringLiteral("wireplumber"), {}, QStringLiteral("wireplumber.log")) < 0 ||
        start(QStringLiteral("pipewire-pulse"), {}, QStringLiteral("pipewire-pulse.log")) < 0 ||
        !waitForSocket(QStringLiteral("pulse/native"), "pipewire-pulse"))
        return;
    m_address = QStringLiteral("unix:") + m_dir.filePath(QStringLiteral("pulse/native"));

    // The sink, through the pulse server as the tests' PulseAudio has it.
    const QString pactl = QStandardPaths::findExecutable(QStringLiteral("pactl"));
    if (pactl.isEmpty()) {
        m_failure = QStringLiteral("pactl is not installed (Debian package pulseaudio-utils)");
        return;
    }
    // A copy, so that PULSE_SERVER reaches pactl without entering the environment kept for the
    // daemons.
    std::vector<std::string> withServer = m_environment;
    withServer.push_back("PULSE_SERVER=" + QFile::encodeName(m_address).toStdString());
    const int log = ::open(QFile::encodeName(m_dir.filePath(QStringLiteral("pactl.log"))),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Spawned directly and not through start(), since pactl is meant to exit: it is waited for
    // here and must not be among the children the destructor stops.
    const pid_t load = childprocess::spawn({QFile::encodeName(pactl).toStdString(), "load-module",
                                            "module-null-sink", "sink_name=nullsink"},
                                           withServer, log, log);
    if (log >= 0)
        ::close(log);
    int status = -1;
    // The order matters: waitpid runs only if there is a process, and the exit code is read only
    // after a normal exit. A pactl killed by a signal counts as failed too.
    if (load < 0 || ::waitpid(load, &status, 0) != load || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        m_failure = QStringLiteral("the null sink could not be loaded: ") +
                    logTail(QStringLiteral("pactl.log"));
        return;
    }
    // Set only when everything is up; it tells the destructor that PULSE_SERVER was changed. The
    // old value is saved before the overwrite, with a separate flag because qgetenv alone does not
    // clearly tell an unset variable from an empty one.
    m_running = true;
    m_hadPreviousServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    m_previousServer = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", QFile::encodeName(m_address));
}

// Stops in reverse order of starting, so the programs that depend on the bus and on PipeWire go
// before them. This also cleans up after a constructor that gave up halfway.
PipeWireServer::~PipeWireServer() {
    for (auto child = m_children.rbegin(); child != m_children.rend(); ++child)
        childprocess::stop(*child, 3s);
    if (m_running) {
        if (m_hadPreviousServer)
            qputenv("PULSE_SERVER", m_previousServer);
        else
            qunsetenv("PULSE_SERVER");
    }
}

// Returns the pid, or a negative value with m_failure set. Success means only that the process was
// spawned; callers that need its socket wait for it separately.
pid_t PipeWireServer::start(const QString& program, const std::vector<std::string>& arguments,
                            const QString& log) {
    const QString path = QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        m_failure = QStringLiteral("%1 is not installed").arg(program);
        return -1;
    }
    std::vector<std::string> args{QFile::encodeName(path).toStdString()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    const int out = ::open(QFile::encodeName(m_dir.filePath(log)),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = childprocess::spawn(args, m_environment, out, out);
    // The child writes through its own copy of the descriptor, so this one can be closed at once.
    if (out >= 0)
        ::close(out);
    if (pid < 0)
        m_failure = QStringLiteral("cannot start %1").arg(program);
    else
        m_children.push_back(pid);
    return pid;
}

QString PipeWireServer::logTail(const QString& name) const {
    return childprocess::logTail(m_dir.filePath(name));
}

// `tapwarden --headless` as a child process with no display: a press on a pty device reaches a
// local server, the log is on standard output, a signal ends it with status 0, the choices
// carry over to the next run, and a box that is not there yet is waited for.
#include "manager/PressRecord.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/ProgramEnvironment.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"
#include "support/ThreadProbes.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

using namespace std::chrono_literals;

namespace {

constexpr int startTimeoutMs = 30000; // a sanitized build on a loaded machine starts slowly
const QByteArray answer = R"({"player":"Red","clientsNotified":2})";
const QString notified = QStringLiteral("-> Server notified: player Red (2 SSE clients)");
const QString soundFailed = QStringLiteral("Failed to load sound: ");

// One run of the program, settings under `home`, its output collected as it comes.
class Headless {
public:
    // `runAs`: a program and its arguments that run the program given after them (setpriv).
    Headless(const QStringList& arguments, const QTemporaryDir& home, const QString& pulseServer,
             const QStringList& runAs = {}) {
        QProcessEnvironment environment = programEnvironment(home.path());
        environment.insert(QStringLiteral("PULSE_SERVER"), pulseServer);
        start(runAs + QStringList{QStringLiteral(TAPWARDEN_BINARY), QStringLiteral("--headless")} +
                  arguments,
              environment, [] {});
    }
    // `command` as it stands, in `environment`; `inChild` runs in the child before it starts.
    Headless(const QStringList& command, const QProcessEnvironment& environment,
             const std::function<void()>& inChild) {
        start(command, environment, inChild);
    }
    ~Headless() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // The log lines so far, without their times; the sound's own lines, which come from a
    // thread of their own at a moment of their own, are left out, and so are the lines of the
    // start that say where presses go and whether they are heard (startLines()).
    QStringList messages() const {
        QStringList out;
        for (const QString& message : timedMessages())
            if (!message.startsWith(soundFailed) && !isStartLine(message))
                out << message;
        return out;
    }
    QStringList startLines() const {
        QStringList out;
        for (const QString& message : timedMessages())
            if (isStartLine(message))
                out << message;
        return out;
    }
    QStringList soundLines() const { return timedMessages().filter(soundFailed); }
    // Lines that are not timed: none should be.
    QStringList otherLines() const {
        QStringList out;
        for (const QString& line : m_out.split(u'\n', Qt::SkipEmptyParts))
            if (!timedLine().match(line).hasMatch())
                out << line;
        return out;
    }
    bool logged(const QString& message) const { return messages().contains(message); }
    // The time of day the first line of `message` was printed with; empty if there is none.
    QString timeLogged(const QString& message) const {
        for (const QString& line : m_out.split(u'\n', Qt::SkipEmptyParts))
            if (line.mid(13) == message && timedLine().match(line).hasMatch())
                return line.left(12);
        return {};
    }

    // Standard error's lines so far.
    QStringList errorLines() const { return m_err.split(u'\n', Qt::SkipEmptyParts); }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    // True once it ended by itself with status 0.
    bool endsCleanly() {
        if (!m_process.waitForFinished(startTimeoutMs))
            return false;
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        m_err += QString::fromUtf8(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    QString transcript() {
        m_err += QString::fromUtf8(m_process.readAllStandardError());
        return QStringLiteral("\n--- stdout\n") + m_out + QStringLiteral("--- stderr\n") + m_err +
               QStringLiteral("--- exit status %1").arg(m_process.exitCode());
    }

    qint64 pid() const { return m_process.processId(); }

private:
    void start(QStringList command, const QProcessEnvironment& environment,
               const std::function<void()>& inChild) {
        m_process.setProcessEnvironment(environment);
        m_process.setChildProcessModifier([inChild] {
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            for (const int number : {SIGTERM, SIGINT, SIGHUP})
                ::sigaction(number, &standard, nullptr);
            inChild();
        });
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += QString::fromUtf8(m_process.readAllStandardOutput()); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_err += QString::fromUtf8(m_process.readAllStandardError()); });
        m_process.start(command.takeFirst(), command);
    }
    static bool isStartLine(const QString& message) {
        for (const char* start : {"Reporting presses to ", "Not reporting presses: ",
                                  "Playing the sound", "Not playing the sound: "})
            if (message.startsWith(QLatin1String(start)))
                return true;
        return false;
    }
    static const QRegularExpression& timedLine() {
        static const QRegularExpression timed(
            QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));
        return timed;
    }
    QStringList timedMessages() const {
        QStringList out;
        for (const QString& line : m_out.split(u'\n', Qt::SkipEmptyParts)) {
            const auto match = timedLine().match(line);
            if (match.hasMatch())
                out << match.captured(1);
        }
        return out;
    }

    QProcess m_process;
    QString m_out;
    QString m_err;
};

QByteArray settingsText(const QTemporaryDir& home) {
    QFile file(home.filePath("config/tapwarden/tapwarden.conf"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString connectedLine(const QString& port, int baud = 115200) {
    return QStringLiteral("Connected to %1 at %2 baud").arg(port).arg(baud);
}

// The permission bits of `path`; -1 if it is not there.
int modeOf(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 0777)
                                                                     : -1;
}

// One run of the program to its end, with the environment of a run under `home`.
struct Once {
    int exitCode = -1;
    QString out;
    QString err;
};
Once runOnce(const QStringList& arguments, const QTemporaryDir& home) {
    QProcess child;
    child.setProcessEnvironment(programEnvironment(home.path()));
    child.start(QStringLiteral(TAPWARDEN_BINARY), arguments);
    Once once;
    if (!child.waitForFinished(startTimeoutMs)) {
        child.kill();
        child.waitForFinished();
        return once;
    }
    if (child.exitStatus() == QProcess::NormalExit)
        once.exitCode = child.exitCode();
    once.out = QString::fromLocal8Bit(child.readAllStandardOutput());
    once.err = QString::fromLocal8Bit(child.readAllStandardError());
    return once;
}

QString settingsPath(const QTemporaryDir& home) {
    return home.filePath("config/tapwarden/tapwarden.conf");
}

// The lines the program wrote to standard error of its own ("tapwarden: ..."), without that.
QStringList ownErrorLines(const QStringList& lines) {
    QStringList out;
    for (const QString& line : lines)
        if (line.startsWith(QStringLiteral("tapwarden: ")))
            out << line.mid(11);
    return out;
}

// How to run the program as a user who owns nothing of the test's (files that user cannot
// write stay unwritten, unlike for root): `setpriv` as nobody when the tests run as root,
// nothing when they run as another user already. `home` is given to that user. Empty, with a
// skip, when that cannot be done.
QStringList asPlainUser(const QTemporaryDir& home) {
    if (::geteuid() != 0)
        return {};
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        return {};
    constexpr uid_t nobody = 65534;
    QDirIterator it(home.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    QStringList paths{home.path()};
    while (it.hasNext())
        paths << it.next();
    for (const QString& path : paths)
        if (::lchown(QFile::encodeName(path).constData(), nobody, nobody) != 0)
            return {};
    return {setpriv, QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
            QStringLiteral("--clear-groups")};
}

// The program started with standard input, output and error closed, as a careless launcher
// starts it; the quit signals at their defaults. -1 if it could not be started.
pid_t startWithStandardFilesClosed(const QStringList& arguments,
                                   const QProcessEnvironment& environment) {
    std::vector<std::string> args{TAPWARDEN_BINARY};
    for (const QString& argument : arguments)
        args.push_back(argument.toStdString());
    std::vector<std::string> env;
    for (const QString& entry : environment.toStringList())
        env.push_back(entry.toStdString());
    std::vector<char*> argv, envp;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // After fork only async-signal-safe calls: everything is prepared above.
    const pid_t pid = ::fork();
    if (pid == 0) {
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (const int number : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(number, &standard, nullptr);
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

class HeadlessTest : public QObject {
    Q_OBJECT
    std::unique_ptr<PulseAudioServer> m_pulse;
    QTemporaryDir m_noAudio; // PULSE_SERVER names a socket in here that nothing serves

    QString noAudioServer() const { return "unix:" + m_noAudio.filePath("native"); }

private slots:
    void initTestCase() {
        m_pulse = std::make_unique<PulseAudioServer>();
        QVERIFY(m_noAudio.isValid());
    }

    void pressReachesTheServer_data() {
        QTest::addColumn<int>("stopSignal");
        QTest::addColumn<bool>("audio");
        QTest::newRow("SIGTERM, no audio server") << SIGTERM << false;
        QTest::newRow("SIGINT, sound into a null sink") << SIGINT << true;
    }
    void pressReachesTheServer() {
        QFETCH(int, stopSignal);
        QFETCH(bool, audio);
        if (audio && !m_pulse->isRunning())
            QSKIP(qPrintable(m_pulse->failure()));
        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());

        Headless run({"--port", device.slavePath(), "--url", server.origin()}, home,
                     audio ? m_pulse->address() : noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                  qPrintable(run.transcript()), startTimeoutMs);
        if (audio) {
            const auto samples = m_pulse->record(1500ms, [&] { QVERIFY(device.write("1")); });
            QVERIFY(samples.size() > PulseAudioServer::rate / 2); // the recording ran
            QVERIFY2(PulseAudioServer::rms(samples) > 100, qPrintable(run.transcript()));
        } else {
            QVERIFY(device.write("1"));
        }
        QTRY_COMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().front().target, QByteArray("/api/v1/usbserial/1"));
        QTRY_VERIFY2(run.logged(notified), qPrintable(run.transcript()));

        run.signal(stopSignal);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        QCOMPARE(run.messages(), (QStringList{connectedLine(device.slavePath()),
                                              QStringLiteral("Received: '1' (0x31)"), notified,
                                              QStringLiteral("Disconnected by user")}));
        QCOMPARE(run.startLines(),
                 (QStringList{"Reporting presses to " + server.origin() + "/api/v1/usbserial/",
                              "Playing the sound for each press"}));
        // Without an audio server the press is still reported, and the sound says why it is
        // silent, once, in a timed line like the rest.
        QCOMPARE(run.otherLines(), QStringList());
        QCOMPARE(run.soundLines(),
                 audio ? QStringList()
                       : QStringList{soundFailed + "no audio output could be opened"});
        // The box and the server given for this run are saved, as a change in the window is.
        const QByteArray settings = settingsText(home);
        QVERIFY2(settings.contains("path=" + device.slavePath().toUtf8()), settings);
        QVERIFY2(settings.contains("urlPrefix=" + server.origin().toUtf8()), settings);
    }

    // The commands from outside reach a headless run, which has no other way to change the
    // question: each is logged and its sender exits 0. A second start, with a window or
    // without, says that one runs and exits 1, touching no box. Once the run has ended, a
    // command says none runs, and exits 1.
    void commandsFromOutside() {
        PtyDevice device;
        QVERIFY(device.isValid());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        {
            Headless run({"--port", device.slavePath(), "--no-api"}, home, noAudioServer());
            QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                      qPrintable(run.transcript()), startTimeoutMs);
            Once next = runOnce({"--next-question"}, home);
            QCOMPARE(next.exitCode, 0);
            QCOMPARE(next.out + next.err, QString());
            QTRY_VERIFY2(run.logged(QStringLiteral("Next question: 2")),
                         qPrintable(run.transcript()));
            Once set = runOnce({"--question", "7"}, home);
            QCOMPARE(set.exitCode, 0);
            QTRY_VERIFY2(run.logged(QStringLiteral("Question set to 7")),
                         qPrintable(run.transcript()));

            Once window = runOnce({"--connect", "--port", device.slavePath()}, home);
            QCOMPARE(window.exitCode, 1);
            QCOMPARE(window.err,
                     QStringLiteral("tapwarden: Tapwarden is already running without a window "
                                    "(--headless), and reads the box; stop it to open the "
                                    "window, or drive it with --next-question and --question "
                                    "N.\n"));
            QTRY_VERIFY(run.logged(QStringLiteral(
                "Tapwarden was started again: this one runs without a window, and goes on")));
            Once headless = runOnce({"--headless", "--port", device.slavePath()}, home);
            QCOMPARE(headless.exitCode, 1);
            QVERIFY2(headless.err.startsWith(
                         QStringLiteral("tapwarden: Tapwarden is already running for this user")),
                     qPrintable(headless.err));
            // The box is still this run's alone, and read as before.
            QVERIFY(device.write("1"));
            QTRY_VERIFY(run.logged(received('1')));
            QVERIFY(!run.logged(QStringLiteral("Port disconnected")));
            run.signal(SIGTERM);
            QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
            QCOMPARE(run.otherLines(), QStringList());
        }
        // The press was recorded in the question set from outside.
        QFile record(
            home.filePath("data/tapwarden/" + PressRecord::fileName(QDate::currentDate())));
        QVERIFY(record.open(QIODevice::ReadOnly));
        QVERIFY(record.readAll().contains(",7,1,0.000\r\n"));

        Once none = runOnce({"--next-question"}, home);
        QCOMPARE(none.exitCode, 1);
        QCOMPARE(none.err, QStringLiteral("tapwarden: no Tapwarden is running for this user to "
                                          "take the command; start it first (the window, or "
                                          "--headless).\n"));
    }

    // A second run with no options uses the box, the server and the rate the first one was
    // given; --no-sound was for the first run only.
    void nextRunUsesTheSavedChoices() {
        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString connected = connectedLine(device.slavePath(), 9600);
        {
            Headless first({"--port", device.slavePath(), "--url", server.origin(), "--baud",
                            "9600", "--no-sound"},
                           home, noAudioServer());
            QTRY_VERIFY2_WITH_TIMEOUT(first.logged(connected), qPrintable(first.transcript()),
                                      startTimeoutMs);
            first.signal(SIGTERM);
            QVERIFY2(first.endsCleanly(), qPrintable(first.transcript()));
            // --no-sound: nothing about a sound that is never prepared.
            QCOMPARE(first.soundLines(), QStringList());
        }
        // With an audio server this time, which hears whether the press plays.
        if (!m_pulse->isRunning())
            QSKIP(qPrintable(m_pulse->failure()));
        Headless second({}, home, m_pulse->address());
        QTRY_VERIFY2_WITH_TIMEOUT(second.logged(connected), qPrintable(second.transcript()),
                                  startTimeoutMs);
        const auto samples = m_pulse->record(1500ms, [&] { QVERIFY(device.write("2")); });
        QVERIFY(samples.size() > PulseAudioServer::rate / 2); // the recording ran
        QVERIFY2(PulseAudioServer::rms(samples) > 100, "the sound was kept off");
        QTRY_COMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().front().target, QByteArray("/api/v1/usbserial/2"));
        QTRY_VERIFY2(second.logged(notified), qPrintable(second.transcript()));
        second.signal(SIGTERM);
        QVERIFY2(second.endsCleanly(), qPrintable(second.transcript()));
        QCOMPARE(second.otherLines(), QStringList());
        QCOMPARE(second.startLines().last(), QStringLiteral("Playing the sound for each press"));
    }

    // The start says where the presses go and whether they are heard, for the run's own
    // switches and for what the settings hold; neither kind of switch is saved.
    void startLinesSayWhereAndWhether_data() {
        QTest::addColumn<QByteArray>("settings"); // the file's text
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("lines"); // {origin}: the server's
        QTest::addColumn<bool>("reported");

        const QString reporting = QStringLiteral("Reporting presses to {origin}/api/v1/usbserial/");
        const QString playing = QStringLiteral("Playing the sound for each press");
        const QByteArray off = "[General]\nmakeApiRequest=false\nplaySoundLocally=false\n";
        QTest::newRow("the defaults") << QByteArray() << QStringList{"--url", "{origin}"}
                                      << QStringList{reporting, playing} << true;
        QTest::newRow("off for the run")
            << QByteArray() << QStringList{"--url", "{origin}", "--no-api", "--no-sound"}
            << QStringList{"Not reporting presses: requests are off for this run (--no-api)",
                           "Not playing the sound: it is off for this run (--no-sound)"}
            << false;
        QTest::newRow("off in the settings")
            << off << QStringList{"--url", "{origin}"}
            << QStringList{"Not reporting presses: requests are off in the settings (--api turns "
                           "them on for a run)",
                           "Not playing the sound: it is off in the settings (--sound plays it "
                           "for a run)"}
            << false;
        QTest::newRow("on for the run")
            << off << QStringList{"--url", "{origin}", "--api", "--sound"}
            << QStringList{reporting, playing} << true;
    }
    void startLinesSayWhereAndWhether() {
        QFETCH(QByteArray, settings);
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, lines);
        QFETCH(bool, reported);
        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        if (!settings.isEmpty()) {
            QVERIFY(QDir().mkpath(home.filePath("config/tapwarden")));
            QFile file(settingsPath(home));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(settings), settings.size());
        }
        arguments.replaceInStrings(QStringLiteral("{origin}"), server.origin());
        lines.replaceInStrings(QStringLiteral("{origin}"), server.origin());

        Headless run(QStringList{"--port", device.slavePath()} + arguments, home, noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                  qPrintable(run.transcript()), startTimeoutMs);
        QCOMPARE(run.startLines(), lines);
        QVERIFY(device.write("1"));
        QTRY_VERIFY(run.logged(received('1')));
        if (reported)
            QTRY_VERIFY2(run.logged(notified), qPrintable(run.transcript()));
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        QCOMPARE(server.requests().size(), reported ? 1 : 0);
        // The switches of the run are not in the file; what the file held stays.
        const QByteArray text = settingsText(home);
        QCOMPARE(text.contains("makeApiRequest"), !settings.isEmpty());
        QCOMPARE(text.contains("playSoundLocally"), !settings.isEmpty());
        QVERIFY2(!text.contains("=true"), text);
    }

    // The user unit runs a plain --headless: a run with --no-api before it must not leave it
    // logging presses it never reports.
    void oneRunSwitchesAreNotKept() {
        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        {
            Headless first(
                {"--port", device.slavePath(), "--url", server.origin(), "--no-api", "--no-sound"},
                home, noAudioServer());
            QTRY_VERIFY2_WITH_TIMEOUT(first.logged(connectedLine(device.slavePath())),
                                      qPrintable(first.transcript()), startTimeoutMs);
            first.signal(SIGTERM);
            QVERIFY2(first.endsCleanly(), qPrintable(first.transcript()));
        }
        Headless plain({}, home, noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(plain.logged(connectedLine(device.slavePath())),
                                  qPrintable(plain.transcript()), startTimeoutMs);
        QCOMPARE(plain.startLines(),
                 (QStringList{"Reporting presses to " + server.origin() + "/api/v1/usbserial/",
                              "Playing the sound for each press"}));
        QVERIFY(device.write("1"));
        QTRY_VERIFY2(plain.logged(notified), qPrintable(plain.transcript()));
        plain.signal(SIGTERM);
        QVERIFY2(plain.endsCleanly(), qPrintable(plain.transcript()));
        QCOMPARE(server.requests().size(), 1);
    }

    // Started before the box is plugged in: it waits, then connects once the node is there.
    void waitsForTheBox() {
        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString box = home.filePath("ttyBOX0");

        Headless run({"--port", box, "--url", server.origin(), "--no-sound"}, home,
                     noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged("Waiting for " + box), qPrintable(run.transcript()),
                                  startTimeoutMs);
        QCOMPARE(run.messages(),
                 (QStringList{"Failed to open " + box, "The device is gone: plug the box in again.",
                              "Waiting for " + box}));
        QVERIFY(QFile::link(device.slavePath(), box)); // the box is plugged in
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(box)), qPrintable(run.transcript()),
                                  10000);
        QVERIFY(device.write("1"));
        QTRY_COMPARE(server.requests().size(), 1);
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        QCOMPARE(run.messages().last(), QStringLiteral("Disconnected by user"));
    }

    // Whatever keeps the box from opening at the start, it is tried again at the reconnect
    // pace, the reason told once, and connected to soon after the reason is gone.
    void retriesWhateverTheReason_data() {
        QTest::addColumn<QString>("reason"); // how the reason line starts
        QTest::newRow("in use: another program holds the lock") << "In use by another program";
        // A pseudo-terminal that is still locked refuses to open with EIO.
        QTest::newRow("I/O error") << "Input/output error.";
    }
    void retriesWhateverTheReason() {
        QFETCH(QString, reason);
        const bool busy = reason.startsWith(QStringLiteral("In use"));
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString box = home.filePath("ttyBOX0");

        // The device, kept from opening.
        PtyDevice device;
        int master = -1;
        int holder = -1;
        if (busy) {
            QVERIFY(QFile::link(device.slavePath(), box));
            holder = ::open(QFile::encodeName(device.slavePath()).constData(),
                            O_RDWR | O_NOCTTY | O_CLOEXEC);
            QVERIFY(holder >= 0);
            QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        } else {
            master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            QVERIFY(master >= 0);
            QCOMPARE(::grantpt(master), 0);
            QVERIFY(QFile::link(QString::fromLocal8Bit(::ptsname(master)), box));
        }
        const auto cleanUp = qScopeGuard([&] {
            if (holder >= 0)
                ::close(holder);
            if (master >= 0)
                ::close(master);
        });

        Headless run({"--port", box, "--url", server.origin(), "--no-sound"}, home,
                     noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged("Waiting for " + box), qPrintable(run.transcript()),
                                  startTimeoutMs);
        // Several attempts, one reason.
        QTest::qWait(1600);
        QCOMPARE(run.messages().size(), 3);
        QCOMPARE(run.messages()[0], "Failed to open " + box);
        QVERIFY2(run.messages()[1].startsWith(reason), qPrintable(run.transcript()));
        QCOMPARE(run.messages()[2], "Waiting for " + box);

        QElapsedTimer sinceRelease;
        sinceRelease.start();
        if (busy) {
            ::close(holder);
            holder = -1;
        } else {
            QCOMPARE(::unlockpt(master), 0);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(box)), qPrintable(run.transcript()),
                                  10000);
        qInfo("connected %lld ms after the reason went", sinceRelease.elapsed());
        QVERIFY(busy ? device.write("1") : ::write(master, "1", 1) == 1);
        QTRY_COMPARE(server.requests().size(), 1);
        QTRY_VERIFY(run.logged(notified));
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
    }

    // A box that the discovery does not list (here a link to a pseudo-terminal, as socat
    // makes) is reopened by its path after an unplug.
    void anUnlistedBoxComesBack() {
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString box = home.filePath("ttyV0");
        auto device = std::make_unique<PtyDevice>();
        QVERIFY(QFile::link(device->slavePath(), box));

        Headless run({"--port", box, "--url", server.origin(), "--no-sound"}, home,
                     noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(box)), qPrintable(run.transcript()),
                                  startTimeoutMs);
        device->unplug();
        QVERIFY(QFile::remove(box));
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged("Auto-reconnect started (every 500ms)..."),
                                  qPrintable(run.transcript()), 10000);
        device = std::make_unique<PtyDevice>();
        QVERIFY(QFile::link(device->slavePath(), box));
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged("Reconnected to " + box), qPrintable(run.transcript()),
                                  10000);
        QVERIFY(device->write("1"));
        QTRY_VERIFY(run.logged(notified));
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
    }

    // Each line's time is the local time of day of what it tells, to the millisecond, in a zone
    // whose offset is not whole hours, for the lines of presses a second apart: the time the
    // record gives the press (which states its offset) is the time on the output.
    void timesAreLocalToTheMillisecond() {
        const QByteArray zone = qgetenv("TZ");
        const bool hadZone = qEnvironmentVariableIsSet("TZ");
        qputenv("TZ", "XYZ-5:45"); // five hours and three quarters east of UTC
        const auto restoreZone = qScopeGuard([&] {
            if (hadZone)
                qputenv("TZ", zone);
            else
                qunsetenv("TZ");
        });
        PtyDevice device;
        QTemporaryDir home;
        QVERIFY(home.isValid());
        Headless run({"--port", device.slavePath(), "--no-sound", "--no-api"}, home,
                     noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                  qPrintable(run.transcript()), startTimeoutMs);
        QVERIFY(device.write("1"));
        QTest::qWait(1100);
        QVERIFY(device.write("2"));
        QTRY_VERIFY(run.logged(received('2')));
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));

        QFile record(home.filePath("data/tapwarden/") + QStringLiteral("presses-%1.csv")
                                                            .arg(QDateTime::currentDateTimeUtc()
                                                                     .addSecs(5 * 3600 + 45 * 60)
                                                                     .date()
                                                                     .toString(Qt::ISODate)));
        QVERIFY2(record.open(QIODevice::ReadOnly), qPrintable(record.fileName()));
        QStringList rows = QString::fromUtf8(record.readAll()).split(QStringLiteral("\r\n"));
        rows.removeAll(QString());
        QCOMPARE(rows.size(), 3);
        for (const char button : {'1', '2'}) {
            const QString time = rows[button == '1' ? 1 : 2].section(u',', 0, 0);
            QVERIFY2(time.endsWith(QStringLiteral("+05:45")), qPrintable(time));
            QCOMPARE(run.timeLogged(received(uchar(button))), time.mid(11, 12));
        }
    }

    // A name from the server that would forge a line: on the output it stays inside its own.
    void aForgedLineStaysInItsOwn() {
        PtyDevice device;
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse(
            {.body = R"({"player":"Red\r\n21:30:01.123 -> Server notified: player Blue\u2028)"
                     R"(\u202eX","clientsNotified":2})"});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        Headless run({"--port", device.slavePath(), "--url", server.origin(), "--no-sound"}, home,
                     noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                  qPrintable(run.transcript()), startTimeoutMs);
        QVERIFY(device.write("1\x1b"));
        QTRY_VERIFY(run.logged(received(0x1b)));
        QTRY_VERIFY2(run.logged(QStringLiteral(
                         "-> Server notified: player Red\\x0d\\x0a21:30:01.123 -> Server "
                         "notified: player Blue\\u2028\\u202eX (2 SSE clients)")),
                     qPrintable(run.transcript()));
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        QCOMPARE(run.otherLines(), QStringList());
        QCOMPARE(run.messages().filter(QStringLiteral("Server notified")).size(), 1);
    }

    // Standard output that nobody reads (a pipe, a terminal paused with Ctrl+S) holds up neither
    // presses nor a signal.
    void aBlockedOutputHoldsUpNothing() {
        PtyDevice device;
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString fifo = home.filePath("out");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Opened first, so that the program's open for writing does not wait; never read.
        const int reader =
            ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        QVERIFY(reader >= 0);
        const auto closeReader = qScopeGuard([&] { ::close(reader); });
        QProcess run;
        run.setProcessEnvironment(programEnvironment(home.path()));
        run.setStandardOutputFile(fifo);
        run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        run.start(QStringLiteral(TAPWARDEN_BINARY), {"--headless", "--port", device.slavePath(),
                                                     "--url", server.origin(), "--no-sound"});
        QVERIFY(run.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(threadsNamedIn(run.processId(), "tapwarden-read") == 1,
                                 startTimeoutMs);

        // A flood of plain bytes, far more lines than a pipe holds, then a press: reported.
        // What the device was given is read once nothing waits in it a few looks in a row: a
        // reader that keeps up empties it between two of the terminal's own hand-overs.
        const auto drained = [&] {
            for (int look = 0; look < 5; ++look) {
                if (device.unread() != 0)
                    return false;
                QTest::qWait(10);
            }
            return true;
        };
        const auto flood = [&] {
            QVERIFY(device.write(QByteArray(200000, 'A')));
            QTRY_VERIFY_WITH_TIMEOUT(drained(), 60000);
        };
        flood();
        QVERIFY(device.write("1"));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);

        // Still blocked, and told to stop: it stops.
        QElapsedTimer sinceSignal;
        sinceSignal.start();
        ::kill(pid_t(run.processId()), SIGTERM);
        QVERIFY(run.waitForFinished(startTimeoutMs));
        qInfo("ended %lld ms after SIGTERM, standard output blocked", sinceSignal.elapsed());
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
    }

    // Started with descriptors 0, 1 and 2 closed: the files it opens must not take their
    // places, or a line for standard error (here the audio library's, which PULSE_LOG asks for
    // at once) would go into one of them, such as the pipe of the quit signals.
    void runsWithStandardFilesClosed() {
        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = programEnvironment(home.path());
        environment.insert(QStringLiteral("PULSE_SERVER"), noAudioServer());
        environment.insert(QStringLiteral("PULSE_LOG"), QStringLiteral("4"));

        const pid_t pid = startWithStandardFilesClosed(
            {"--headless", "--port", device.slavePath(), "--url", server.origin()}, environment);
        QVERIFY(pid > 0);
        int status = 0;
        bool ended = false;
        const auto reap = [&] {
            if (!ended && ::waitpid(pid, &status, WNOHANG) == pid)
                ended = true;
            return ended;
        };
        const auto cleanUp = qScopeGuard([&] {
            if (!reap()) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
        });
        // Its read thread has the box open: it got through the start, audio included.
        QTRY_VERIFY_WITH_TIMEOUT(reap() || threadsNamedIn(pid, "tapwarden-read") == 1,
                                 startTimeoutMs);
        QVERIFY2(!ended, "it ended at the start");
        // What the three hold now: nothing of its own.
        for (const int fd : {0, 1, 2})
            QCOMPARE(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(pid).arg(fd)),
                     QStringLiteral("/dev/null"));
        QVERIFY(device.write("1"));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 10000);
        QVERIFY2(!reap(), "it ended after the press");

        ::kill(pid, SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(reap(), startTimeoutMs);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // A settings file that is no file (here a FIFO, as is or behind a link) is named and passed
    // over at once: never opened, so the start never waits for a writer, and never written.
    void settingsThatAreNoFile_data() {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("a FIFO") << false;
        QTest::newRow("a link to a FIFO") << true;
    }
    void settingsThatAreNoFile() {
        QFETCH(bool, throughLink);
        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString path = settingsPath(home);
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        const QString fifo = throughLink ? home.filePath("fifo") : path;
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        if (throughLink)
            QVERIFY(QFile::link(fifo, path));

        Headless run({"--port", device.slavePath(), "--url", server.origin(), "--no-sound"}, home,
                     noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                  qPrintable(run.transcript()), startTimeoutMs);
        const QString passedOver = "The settings file " + path +
                                   " is a FIFO, not a regular file: passed over; using the "
                                   "defaults, and changes are not saved";
        QCOMPARE(run.messages().first(), passedOver);
        QVERIFY(device.write("1"));
        QTRY_VERIFY2(run.logged(notified), qPrintable(run.transcript()));
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        QCOMPARE(ownErrorLines(run.errorLines()), QStringList{passedOver});
        QCOMPARE(run.messages().filter(QStringLiteral("settings")), QStringList{passedOver});
        struct stat status {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
        QVERIFY(S_ISFIFO(status.st_mode));
        QVERIFY(!QFile::exists(path + ".bad"));
    }

    // A remembered prefix that requests cannot be built on is flagged as the run starts, before
    // any press meets it.
    void aBadRememberedPrefixIsFlagged() {
        PtyDevice device;
        QVERIFY(device.isValid());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QVERIFY(QDir().mkpath(home.filePath("config/tapwarden")));
        {
            QFile file(settingsPath(home));
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write("[General]\nurlPrefix=ftp://x\n") > 0);
        }
        Headless run({"--port", device.slavePath(), "--no-sound"}, home, noAudioServer());
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                  qPrintable(run.transcript()), startTimeoutMs);
        const QString flag = QStringLiteral(
            "The remembered URL prefix 'ftp://x' cannot be used: requests need a prefix that "
            "starts with http:// or https://; set another with --url or in URL Prefix");
        QVERIFY2(run.messages().indexOf(flag) >= 0 &&
                     run.messages().indexOf(flag) <
                         run.messages().indexOf(connectedLine(device.slavePath())),
                 qPrintable(run.transcript()));
        QVERIFY(device.write("1"));
        QTRY_VERIFY2(run.logged("Invalid URL: ftp://x/api/v1/usbserial/1"),
                     qPrintable(run.transcript()));
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
    }

    // Settings that cannot be saved, as a user who may not write them: said once, on standard
    // error and in the log, and the run goes on. The file keeps what it held.
    void aFailedSaveIsTold_data() {
        QTest::addColumn<bool>("folderReadOnly"); // else the file is
        QTest::newRow("read-only folder") << true;
        QTest::newRow("read-only file") << false;
    }
    void aFailedSaveIsTold() {
        QFETCH(bool, folderReadOnly);
        HttpTestServer server;
        QVERIFY(server.isListening());
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString path = settingsPath(home);
        const QString folder = QFileInfo(path).path();
        QVERIFY(QDir().mkpath(folder));
        const QByteArray before = "[General]\nbaudRate=9600\n";
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(before), before.size());
        }
        const QStringList runAs = asPlainUser(home);
        if (::geteuid() == 0 && runAs.isEmpty())
            QSKIP("Running as root, and no plain user to run it as: setpriv (util-linux) is "
                  "missing or the test's folder cannot be given away");
        QVERIFY(::chmod(QFile::encodeName(folderReadOnly ? folder : path).constData(),
                        folderReadOnly ? 0555 : 0444) == 0);

        // The box never comes; the prefix given is saved at once, or tried to be.
        const QString box = home.filePath("ttyNONE");
        Headless run({"--port", box, "--url", server.origin(), "--no-sound"}, home, noAudioServer(),
                     runAs);
        const QString failed =
            QStringLiteral("Cannot save the settings to %1: %2; changes are kept for this run only")
                .arg(path, folderReadOnly
                               ? "its folder " + folder + " cannot be written (Permission denied)"
                               : QStringLiteral("the file cannot be written (Permission denied)"));
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(failed), qPrintable(run.transcript()), startTimeoutMs);
        QVERIFY(run.logged("Waiting for " + box));
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        QCOMPARE(ownErrorLines(run.errorLines()), QStringList{failed});
        QCOMPARE(run.messages().filter(QStringLiteral("Cannot save")), QStringList{failed});
        QCOMPARE(settingsText(home), before);
    }

    // The user unit's own command lines, run as its manager would run them where that can be
    // done without one: with no new privileges and its file mask, in a home of its own. Set up
    // as the README says (a run with the box and the server first), it starts, hears the box,
    // reports the press and plays it, and what it writes only its user can read.
    void asTheServiceRunsIt() {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv (util-linux) is missing");
        if (!m_pulse->isRunning())
            QSKIP(qPrintable(m_pulse->failure()));
        QFile unitFile(QStringLiteral(TAPWARDEN_SOURCE_DIR "/resources/tapwarden.service"));
        QVERIFY(unitFile.open(QIODevice::ReadOnly));
        QStringList before;
        QStringList start;
        int mask = -1; // none: the manager's
        bool noNewPrivileges = false;
        for (const QString& line : QString::fromUtf8(unitFile.readAll()).split(u'\n')) {
            if (line.startsWith(QLatin1String("ExecStartPre=")))
                before << line.mid(13);
            else if (line.startsWith(QLatin1String("ExecStart=")))
                start << line.mid(10);
            else if (line.startsWith(QLatin1String("UMask=")))
                mask = line.mid(6).toInt(nullptr, 8);
            else if (line == QLatin1String("NoNewPrivileges=yes"))
                noNewPrivileges = true;
        }
        QCOMPARE(start.size(), 1);

        PtyDevice device;
        QVERIFY(device.isValid());
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = answer});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // The manager's environment: the folders are the defaults under HOME.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CONFIG_HOME", "XDG_DATA_HOME"})
            environment.remove(QLatin1String(name));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("PULSE_SERVER"), m_pulse->address());
        // The unit's command: %h its home, the program this build's, run as its UMask= and
        // NoNewPrivileges= have it (with the test's own mask when it sets none). "+" only takes
        // the sandbox away.
        const auto command = [&](QString line) {
            if (line.startsWith(u'+'))
                line.remove(0, 1);
            QStringList words =
                line.replace(QStringLiteral("%h"), home.path()).split(u' ', Qt::SkipEmptyParts);
            if (words.first() == QLatin1String("tapwarden"))
                words.first() = QStringLiteral(TAPWARDEN_BINARY);
            return noNewPrivileges ? QStringList{setpriv, QStringLiteral("--no-new-privs")} + words
                                   : words;
        };
        const auto asTheUnit = [mask] {
            if (mask >= 0)
                ::umask(mode_t(mask));
        };

        for (const QString& line : before) {
            Headless step(command(line), environment, asTheUnit);
            QVERIFY2(step.endsCleanly(), qPrintable(step.transcript()));
        }
        for (const char* folder : {".config/tapwarden", ".local/share/tapwarden"})
            QCOMPARE(modeOf(home.filePath(QLatin1String(folder))), 0700);
        {
            Headless once({TAPWARDEN_BINARY, "--headless", "--port", device.slavePath(), "--url",
                           server.origin(), "--no-sound"},
                          environment, [] {});
            QTRY_VERIFY2_WITH_TIMEOUT(once.logged(connectedLine(device.slavePath())),
                                      qPrintable(once.transcript()), startTimeoutMs);
            once.signal(SIGTERM);
            QVERIFY2(once.endsCleanly(), qPrintable(once.transcript()));
        }

        Headless run(command(start.first()), environment, asTheUnit);
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                  qPrintable(run.transcript()), startTimeoutMs);
        QCOMPARE(run.startLines(),
                 (QStringList{"Reporting presses to " + server.origin() + "/api/v1/usbserial/",
                              "Playing the sound for each press"}));
        const auto samples = m_pulse->record(1500ms, [&] { QVERIFY(device.write("1")); });
        QVERIFY(samples.size() > PulseAudioServer::rate / 2); // the recording ran
        QVERIFY2(PulseAudioServer::rms(samples) > 100, qPrintable(run.transcript()));
        QTRY_VERIFY2(run.logged(notified), qPrintable(run.transcript()));
        QCOMPARE(server.requests().size(), 1);
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        QCOMPARE(run.otherLines(), QStringList());

        const QFileInfoList records =
            QDir(home.filePath(".local/share/tapwarden")).entryInfoList({"presses-*.csv"});
        QCOMPARE(records.size(), 1);
        QCOMPARE(modeOf(records.first().filePath()), 0600);
    }

    // --no-sound opens no audio output at all; without it, one is looked for at the start.
    void noSoundOpensNoAudioOutput_data() {
        QTest::addColumn<bool>("noSound");
        QTest::newRow("--no-sound") << true;
        QTest::newRow("sound on") << false;
    }
    void noSoundOpensNoAudioOutput() {
        QFETCH(bool, noSound);
        PtyDevice device;
        QTemporaryDir home;
        QVERIFY(home.isValid());
        // Where the audio server would be: a socket that counts who comes, and answers nothing.
        QLocalServer audio;
        QVERIFY(audio.listen(home.filePath("native")));
        int audioClients = 0;
        QObject::connect(&audio, &QLocalServer::newConnection, &audio, [&] {
            while (QLocalSocket* client = audio.nextPendingConnection()) {
                ++audioClients;
                client->close();
            }
        });
        QStringList arguments{"--port", device.slavePath(), "--no-api"};
        if (noSound)
            arguments << "--no-sound";
        Headless run(arguments, home, "unix:" + home.filePath("native"));
        QTRY_VERIFY2_WITH_TIMEOUT(run.logged(connectedLine(device.slavePath())),
                                  qPrintable(run.transcript()), startTimeoutMs);
        if (noSound) {
            QVERIFY(device.write("1"));
            QTRY_VERIFY(run.logged(received('1')));
            QTest::qWait(500);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(audioClients > 0, 10000);
            QTRY_COMPARE_WITH_TIMEOUT(run.soundLines().size(), 1, 10000);
        }
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        if (noSound) {
            QCOMPARE(audioClients, 0);
            QCOMPARE(run.soundLines(), QStringList());
        }
        QCOMPARE(run.otherLines(), QStringList());
    }
};

QTEST_GUILESS_MAIN(HeadlessTest)
#include "test_headless.moc"

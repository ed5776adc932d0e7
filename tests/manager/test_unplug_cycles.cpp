// A buzzer box unplugged and plugged back a hundred times behind one stable path, with presses
// reported to a real local server in between: nothing lost, nothing doubled, every loss and
// every return in the log, and no descriptor or thread left behind. Also unplugged while a
// press's notification is still out.
#include "manager/SerialPortManager.h"
#include "support/HttpTestServer.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"
#include "support/ThreadProbes.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <memory>

#include <dirent.h>

using namespace std::chrono_literals;

namespace {

// Every message the manager logs, in order, also those the capped log has dropped since.
class LogCollector {
public:
    explicit LogCollector(SerialPortManager& m) : m_manager(m) {
        m_seen = qsizetype(m.logEntries().size());
        // Only the entries past those already taken count, so this holds however many lines
        // one signal stands for.
        QObject::connect(&m, &SerialPortManager::logEntryAppended, &m_context, [this] {
            const LogEntries& entries = m_manager.logEntries();
            for (auto it = entries.begin() + m_seen; it != entries.end(); ++it)
                lines << it->message;
            m_seen = qsizetype(entries.size());
        });
        QObject::connect(&m, &SerialPortManager::logFrontRemoved, &m_context,
                         [this](int count) { m_seen = std::max<qsizetype>(0, m_seen - count); });
        QObject::connect(&m, &SerialPortManager::logCleared, &m_context, [this] { m_seen = 0; });
    }

    // Runs the event loop until `done` holds, looking again at every logged line (each step
    // of a cycle logs one). False if it still does not hold after `cap`.
    template <typename Predicate>
    bool waitFor(Predicate done, std::chrono::milliseconds cap = 10s) {
        if (done())
            return true;
        QEventLoop loop;
        QTimer::singleShot(cap, &loop, &QEventLoop::quit);
        QObject::connect(&m_manager, &SerialPortManager::logEntryAppended, &loop, [&] {
            if (done())
                loop.quit();
        });
        loop.exec();
        return done();
    }
    bool waitForCount(qsizetype count) {
        return waitFor([&] { return lines.size() >= count; });
    }
    bool waitForLast(const QString& line) {
        return waitFor([&] { return !lines.isEmpty() && lines.back() == line; });
    }

    QStringList lines;

private:
    SerialPortManager& m_manager;
    QObject m_context;
    qsizetype m_seen = 0;
};

// Entries of a /proc directory: this process's open descriptors or its threads.
int procEntries(const char* path) {
    DIR* dir = ::opendir(path);
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    ::closedir(dir);
    return count; // /proc/self/fd includes the descriptor of `dir` itself, every time alike
}
int openDescriptors() {
    return procEntries("/proc/self/fd");
}
int threads() {
    return procEntries("/proc/self/task");
}
QString threadNames() {
    QStringList names;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::NoDotAndDotDot | QDir::Dirs)) {
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly))
            names << QString::fromLocal8Bit(comm.readAll()).trimmed();
    }
    return names.join(QStringLiteral(", "));
}
QString descriptorTargets() {
    QStringList targets;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        targets << fd + u'>' + QFile::symLinkTarget(fds.filePath(fd));
    return targets.join(QStringLiteral(", "));
}

// Re-points `link` at `target` in one step, as udev replaces a device node's link: a reader
// sees the old target or the new one, never no link at all.
bool pointLink(const QString& link, const QString& target) {
    const QString fresh = link + QStringLiteral(".new");
    QFile::remove(fresh);
    return QFile::link(target, fresh) && std::rename(QFile::encodeName(fresh).constData(),
                                                     QFile::encodeName(link).constData()) == 0;
}

// The box at a stable path: a symlink that each new pty takes over.
class Box {
public:
    bool isValid() const { return m_dir.isValid(); }
    const QString& path() const { return m_path; }
    PtyDevice& device() { return *m_device; }

    bool plug() {
        m_device = std::make_unique<PtyDevice>();
        return m_device->isValid() && pointLink(m_path, m_device->slavePath());
    }
    // The node goes first, so the path can never lead to another pty that inherits the
    // number; then the line drops.
    bool unplug() {
        const bool pointed = pointLink(m_path, m_dir.filePath(QStringLiteral("unplugged")));
        m_device->unplug();
        return pointed;
    }

private:
    QTemporaryDir m_dir;
    QString m_path = m_dir.filePath(QStringLiteral("buzzer"));
    std::unique_ptr<PtyDevice> m_device;
};

// A manager for the box, reporting presses to `server`, reconnecting quickly.
std::unique_ptr<SerialPortManager> makeManager(const Box& box, const HttpTestServer& server,
                                               bool soundOn) {
    SerialPortManager::Options options = optionsOnPorts({box.path()});
    options.reconnectInterval = 10ms;
    auto m = std::make_unique<SerialPortManager>(options);
    m->setPlaySoundLocally(soundOn);
    m->setMakeApiRequest(true);
    m->setUrlPrefix(server.origin());
    return m;
}

// What the box sends while connected, one burst per cycle in turn: presses alone, presses
// among line ends and other bytes, two presses in one read.
const QByteArray bursts[] = {"1", "2\r\n", "\r\n1A2", "x12\n", "2\r1", "\n?1\r\n"};

// The lines of one cycle's loss: the read either fails (EIO, when it races the hang-up) or
// reads end of file.
bool isLossBlock(const QStringList& lines) {
    QStringList rest = lines;
    if (!rest.isEmpty() && rest.front() == QStringLiteral("Read error: Input/output error"))
        rest.removeFirst();
    return rest == QStringList{QStringLiteral("Port disconnected"),
                               QStringLiteral("Auto-reconnect started (every 500ms)...")};
}

} // namespace

class UnplugCyclesTest : public QObject {
    Q_OBJECT

    // One manager through `cycles` unplug/replug cycles of a device at a stable path, with
    // presses reported to `server` in each connected stretch, whose request targets are added to
    // `sent`, and played when `soundOn`. Returns after the manager is gone.
    void run(HttpTestServer& server, bool soundOn, int cycles, QList<QByteArray>& sent) {
        Box box;
        QVERIFY(box.isValid());
        QVERIFY(box.plug());
        const QString& path = box.path();
        server.setDefaultResponse({.status = 500}); // shows in the log, should a stray request come
        auto m = makeManager(box, server, soundOn);
        LogCollector log(*m);
        m->refreshPorts();
        m->connect();
        QVERIFY(m->isConnected());
        // The lines of bytes and states, and the outcomes of presses, each in their own order.
        QStringList expected{QStringLiteral("Connected to ") + path +
                             QStringLiteral(" at 115200 baud")};
        QStringList outcomes;
        QCOMPARE(log.lines, expected);

        // Counted in the second cycle, so that what a manager sets up at its first connection
        // and first request (the HTTP client's thread and connection, the audio server's
        // connection, made on the sound thread while the first cycle runs) is in.
        int steadyDescriptors = -1;
        int steadyThreads = -1;

        for (int cycle = 0; cycle < cycles; ++cycle) {
            // Presses while connected; each answer names its press, so a doubled or lost
            // request shifts every name after it.
            const QByteArray burst = bursts[cycle % std::size(bursts)];
            for (const char c : burst) {
                if (c == '\r' || c == '\n')
                    continue;
                expected << received(c);
                if (c == '1' || c == '2') {
                    const QString player = QStringLiteral("p%1").arg(sent.size());
                    sent << QByteArray("/api/v1/usbserial/") + c;
                    server.queueResponse(
                        {.body = QStringLiteral(R"({"player":"%1","clientsNotified":1})")
                                     .arg(player)
                                     .toUtf8()});
                    outcomes << QStringLiteral("-> Server notified: player ") + player +
                                    QStringLiteral(" (1 SSE clients)");
                }
            }
            QVERIFY(box.device().write(burst));
            // Everything sent has been handled before the box goes: the expectation is exact.
            QVERIFY2(log.waitForCount(expected.size() + outcomes.size()),
                     qPrintable(QStringLiteral("cycle %1: %2")
                                    .arg(cycle)
                                    .arg(log.lines.mid(log.lines.size() - 8).join(u'|'))));
            QCOMPARE(otherLines(log.lines), expected);
            QCOMPARE(outcomeLines(log.lines), outcomes);

            // Connected and idle: no more resources than in the first cycle. A read loop that
            // is still winding down may take a moment to let go, and some of what was open then
            // closes by itself later (the audio stream, once idle).
            if (cycle <= 1) {
                QVERIFY(QTest::qWaitFor([] { return readThreadCount() == 1; }));
                steadyDescriptors = openDescriptors();
                steadyThreads = threads();
            } else {
                QVERIFY2(QTest::qWaitFor([&] { return openDescriptors() <= steadyDescriptors; }),
                         qPrintable(QStringLiteral("cycle %1: %2 descriptors, more than %3: %4")
                                        .arg(cycle)
                                        .arg(openDescriptors())
                                        .arg(steadyDescriptors)
                                        .arg(descriptorTargets())));
                QVERIFY2(QTest::qWaitFor([&] { return threads() <= steadyThreads; }),
                         qPrintable(QStringLiteral("cycle %1: %2 threads, more than %3: %4")
                                        .arg(cycle)
                                        .arg(threads())
                                        .arg(steadyThreads)
                                        .arg(threadNames())));
                QCOMPARE(readThreadCount(), 1);
            }

            QVERIFY(box.unplug());
            QVERIFY(log.waitForLast(QStringLiteral("Auto-reconnect started (every 500ms)...")));
            const QStringList loss = otherLines(log.lines).mid(expected.size());
            QVERIFY2(isLossBlock(loss),
                     qPrintable(QStringLiteral("cycle %1: %2").arg(cycle).arg(loss.join(u'|'))));
            expected << loss;
            QVERIFY(m->isReconnecting());
            QVERIFY(!m->isConnected());

            QVERIFY(box.plug());
            expected << QStringLiteral("Reconnected to ") + path;
            QVERIFY2(log.waitForCount(expected.size() + outcomes.size()),
                     qPrintable(QStringLiteral("cycle %1").arg(cycle)));
            QCOMPARE(otherLines(log.lines), expected);
            QCOMPARE(outcomeLines(log.lines), outcomes);
            QVERIFY(m->isConnected());
            QVERIFY(!m->isReconnecting());
        }

        // The last connection is in use too.
        QVERIFY(box.device().write("A"));
        expected << received('A');
        QVERIFY(log.waitForCount(expected.size() + outcomes.size()));

        m->disconnect();
        expected << QStringLiteral("Disconnected by user");
        QCOMPARE(otherLines(log.lines), expected);
        QCOMPARE(outcomeLines(log.lines), outcomes);
        m.reset();
        QVERIFY(QTest::qWaitFor([] { return readThreadCount() == 0; }));
        QVERIFY(!box.device().slaveHeldOpen());
    }

public:
    // The sound finds its audio server once, so the private one must be up before it.
    static inline std::unique_ptr<PulseAudioServer> pulse;
    static void initMain() { pulse = std::make_unique<PulseAudioServer>(); }

private slots:
    void everyPressOnceAcrossUnplugCycles_data() {
        QTest::addColumn<bool>("soundOn");
        QTest::newRow("sound off") << false;
        QTest::newRow("sound on") << true;
    }
    void everyPressOnceAcrossUnplugCycles() {
        QFETCH(bool, soundOn);
        if (soundOn && !pulse->isRunning())
            QSKIP(qPrintable(pulse->failure()));
        // A first manager and server through one cycle: Qt sets some things up once per
        // process on first use and keeps them (with an audio server present, for one, the
        // audio engine's thread). What is open once both are gone is the baseline. Destroying
        // a server closes its connections at once, so the baseline waits for nothing.
        {
            HttpTestServer server;
            QVERIFY(server.isListening());
            QList<QByteArray> sent;
            run(server, soundOn, 1, sent);
            if (QTest::currentTestFailed())
                return;
        }
        const int baseDescriptors = openDescriptors();
        const int baseThreads = threads();

        {
            HttpTestServer server;
            QVERIFY(server.isListening());
            QList<QByteArray> sent;
            run(server, soundOn, 100, sent);
            if (QTest::currentTestFailed())
                return;
            // Every press reached the server once, in order, one at a time.
            QList<QByteArray> targets;
            for (const HttpTestServer::Request& request : server.requests())
                targets << request.target;
            QCOMPARE(targets, sent);
            QVERIFY(!server.requestsOverlap());
        }

        // The manager and the server gone, the process holds no more than it held before them.
        QVERIFY2(QTest::qWaitFor([&] { return openDescriptors() <= baseDescriptors; }),
                 qPrintable(QStringLiteral("%1 descriptors, more than %2: %3")
                                .arg(openDescriptors())
                                .arg(baseDescriptors)
                                .arg(descriptorTargets())));
        QVERIFY2(QTest::qWaitFor([&] { return threads() <= baseThreads; }),
                 qPrintable(QStringLiteral("%1 threads, more than %2: %3")
                                .arg(threads())
                                .arg(baseThreads)
                                .arg(threadNames())));
    }

    // Unplugged the moment a press's request reaches the server: the loss is noticed at once,
    // whatever the answer does, and the press is still reported.
    void unplugDuringANotification() {
        HttpTestServer server;
        QVERIFY(server.isListening());
        server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":2})"});
        Box box;
        QVERIFY(box.isValid());
        QVERIFY(box.plug());
        auto m = makeManager(box, server, false);
        LogCollector log(*m);
        m->refreshPorts();
        m->connect();
        QVERIFY(m->isConnected());
        // Pulled out the moment the request arrives: the answer has not been sent yet.
        bool unplugged = true;
        QObject::connect(&server, &HttpTestServer::requestReceived, m.get(),
                         [&] { unplugged = box.unplug() && unplugged; });

        for (int cycle = 0; cycle < 20; ++cycle) {
            const qsizetype start = log.lines.size();
            const char press = cycle % 2 ? '2' : '1';
            QVERIFY(box.device().write(QByteArray(1, press)));
            QVERIFY(log.waitFor([&] {
                const QStringList lines = log.lines.mid(start);
                return outcomeLines(lines).size() == 1 &&
                       lines.contains(QStringLiteral("Auto-reconnect started (every 500ms)..."));
            }));
            QVERIFY(unplugged);
            const QStringList lines = log.lines.mid(start);
            QCOMPARE(outcomeLines(lines), QStringList{QStringLiteral(
                                              "-> Server notified: player Blue (2 SSE clients)")});
            QCOMPARE(otherLines(lines).value(0), received(press));
            QVERIFY2(isLossBlock(otherLines(lines).mid(1)), qPrintable(lines.join(u'|')));

            QVERIFY(box.plug());
            QVERIFY(log.waitForLast(QStringLiteral("Reconnected to ") + box.path()));
        }
        QCOMPARE(server.requests().size(), 20);
        m.reset();
        QVERIFY(QTest::qWaitFor([] { return readThreadCount() == 0; }));
    }
};

QTEST_GUILESS_MAIN(UnplugCyclesTest)
#include "test_unplug_cycles.moc"

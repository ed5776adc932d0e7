// `tapwarden --headless` as a child process with no display: a press on a pty device reaches a
// local server, the log is on standard output, a signal ends it with status 0, the choices
// carry over to the next run, and a box that is not there yet is waited for.
#include "support/HttpTestServer.h"
#include "support/PtyDevice.h"
#include "support/PulseAudioServer.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace std::chrono_literals;

namespace {

constexpr int startTimeoutMs = 30000; // a sanitized build on a loaded machine starts slowly
const QByteArray answer = R"({"player":"Red","clientsNotified":2})";
const QString notified = QStringLiteral("-> Server notified: player Red (2 SSE clients)");
const QString soundFailed = QStringLiteral("Failed to load sound: ");

// One run of the program, settings under `home`, its output collected as it comes.
class Headless {
public:
    Headless(const QStringList& arguments, const QTemporaryDir& home, const QString& pulseServer) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QLatin1String(name));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath("config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath("data"));
        environment.insert(QStringLiteral("PULSE_SERVER"), pulseServer);
        m_process.setProcessEnvironment(environment);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += QString::fromUtf8(m_process.readAllStandardOutput()); });
        m_process.start(QStringLiteral(TAPWARDEN_BINARY),
                        QStringList{QStringLiteral("--headless")} + arguments);
    }
    ~Headless() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    // The log lines so far, without their times; the sound's own lines are left out.
    QStringList messages() const {
        QStringList out;
        static const QRegularExpression timed(
            QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));
        for (const QString& line : m_out.split(u'\n', Qt::SkipEmptyParts)) {
            const auto match = timed.match(line);
            if (match.hasMatch())
                out << match.captured(1);
        }
        return out;
    }
    // Lines that are not log lines.
    QStringList otherLines() const {
        QStringList out;
        for (const QString& line : m_out.split(u'\n', Qt::SkipEmptyParts))
            if (!QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "))
                     .match(line)
                     .hasMatch())
                out << line;
        return out;
    }
    bool logged(const QString& message) const { return messages().contains(message); }

    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    // True once it ended by itself with status 0.
    bool endsCleanly() {
        if (!m_process.waitForFinished(startTimeoutMs))
            return false;
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    QString transcript() {
        return QStringLiteral("\n--- stdout\n") + m_out + QStringLiteral("--- stderr\n") +
               QString::fromUtf8(m_process.readAllStandardError()) +
               QStringLiteral("--- exit status %1").arg(m_process.exitCode());
    }

private:
    QProcess m_process;
    QString m_out;
};

QByteArray settingsText(const QTemporaryDir& home) {
    QFile file(home.filePath("config/tapwarden/tapwarden.conf"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString connectedLine(const QString& port, int baud = 115200) {
    return QStringLiteral("Connected to %1 at %2 baud").arg(port).arg(baud);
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
        // Without an audio server the press is still reported, and the sound says why it is
        // silent, once.
        QCOMPARE(run.otherLines(),
                 audio ? QStringList()
                       : QStringList{soundFailed + "no audio output could be opened"});
        // The box and the server given for this run are saved, as a change in the window is.
        const QByteArray settings = settingsText(home);
        QVERIFY2(settings.contains("path=" + device.slavePath().toUtf8()), settings);
        QVERIFY2(settings.contains("urlPrefix=" + server.origin().toUtf8()), settings);
    }

    // A second run with no options uses what the first one was given.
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
        }
        // With an audio server this time, which hears whether the press plays.
        if (!m_pulse->isRunning())
            QSKIP(qPrintable(m_pulse->failure()));
        Headless second({}, home, m_pulse->address());
        QTRY_VERIFY2_WITH_TIMEOUT(second.logged(connected), qPrintable(second.transcript()),
                                  startTimeoutMs);
        const auto samples = m_pulse->record(1500ms, [&] { QVERIFY(device.write("2")); });
        QVERIFY(samples.size() > PulseAudioServer::rate / 2); // the recording ran
        QVERIFY2(PulseAudioServer::rms(samples) < 1, "the sound was not kept off");
        QTRY_COMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().front().target, QByteArray("/api/v1/usbserial/2"));
        QTRY_VERIFY2(second.logged(notified), qPrintable(second.transcript()));
        second.signal(SIGTERM);
        QVERIFY2(second.endsCleanly(), qPrintable(second.transcript()));
        QCOMPARE(second.otherLines(), QStringList());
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
};

QTEST_GUILESS_MAIN(HeadlessTest)
#include "test_headless.moc"

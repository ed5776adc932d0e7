// The program's press record where its files cannot be trusted, run as the service runs it
// (headless): a disk that stops answering holds up neither the presses nor quitting, which
// says what the record is missing; and a data folder that another user controls cannot make
// the program, run by a plain user, write into that user's own files.
#include "manager/PressRecord.h"
#include "support/HttpTestServer.h"
#include "support/ProgramEnvironment.h"
#include "support/PtyDevice.h"
#include "support/ScratchFilesystem.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int startTimeoutMs = 30000; // a sanitized build on a loaded machine starts slowly

// One headless run, its standard output and error collected as they come.
class Run {
public:
    Run(const QStringList& arguments, const QProcessEnvironment& environment,
        const QStringList& runAs = {}) {
        m_process.setProcessEnvironment(environment);
        withDefaultQuitSignals(m_process);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { m_out += QString::fromUtf8(m_process.readAllStandardOutput()); });
        QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                         [this] { m_err += QString::fromUtf8(m_process.readAllStandardError()); });
        QStringList command = runAs;
        command << QStringLiteral(TAPWARDEN_BINARY) << QStringLiteral("--headless") << arguments;
        m_process.start(command.takeFirst(), command);
    }
    ~Run() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // Whether a line of the output ends with `message` (after its time of day).
    bool said(const QString& message) const {
        for (const QString& line : m_out.split(u'\n'))
            if (line.size() == 13 + message.size() && line.endsWith(message) && line[12] == u' ')
                return true;
        return false;
    }
    void signal(int number) { ::kill(pid_t(m_process.processId()), number); }
    bool endsCleanly() {
        if (!m_process.waitForFinished(startTimeoutMs))
            return false;
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }
    QString transcript() const {
        return QStringLiteral("\n--- stdout\n") + m_out + QStringLiteral("--- stderr\n") + m_err;
    }

private:
    QProcess m_process;
    QString m_out;
    QString m_err;
};

const QString received1 = QStringLiteral("Received: '1' (0x31)");
const QString received2 = QStringLiteral("Received: '2' (0x32)");
const QString notified = QStringLiteral("-> Server notified: player Blue (1 SSE clients)");

bool chownAll(const QString& path, uid_t user) {
    return ::lchown(QFile::encodeName(path).constData(), user, user) == 0;
}

} // namespace

class RecordFilesTest : public QObject {
    Q_OBJECT
private slots:
    // The record's disk stops answering in the middle of a game: presses are still answered
    // and shown, and SIGTERM ends the run at once, saying how many rows the record is missing.
    void aStalledDiskDoesNotHoldTheQuit() {
        ScratchFilesystem disk(ScratchFilesystem::Kind::ext2, 8 << 20);
        if (!disk.isMounted())
            QSKIP(qPrintable(QStringLiteral("no filesystem to freeze: ") + disk.why()));
        PtyDevice device;
        HttpTestServer server;
        server.setDefaultResponse({.body = R"({"player":"Blue","clientsNotified":1})"});
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = programEnvironment(home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), disk.path());
        Run run({"--port", device.slavePath(), "--url", server.origin(), "--no-sound"},
                environment);
        QTRY_VERIFY2_WITH_TIMEOUT(
            run.said(QStringLiteral("Connected to %1 at 115200 baud").arg(device.slavePath())),
            qPrintable(run.transcript()), startTimeoutMs);
        QVERIFY(device.write("1"));
        QTRY_VERIFY2(run.said(notified), qPrintable(run.transcript()));
        const QString day = disk.path() + QStringLiteral("/tapwarden/") +
                            PressRecord::fileName(QDate::currentDate());
        QTRY_VERIFY(QFile(day).size() > PressRecord::header.size());

        QVERIFY(disk.freeze());
        auto thaw = qScopeGuard([&] { disk.thaw(); });
        QVERIFY(device.write("2"));
        QTRY_VERIFY2(run.said(received2), qPrintable(run.transcript()));
        QTest::qWait(300);
        QElapsedTimer quitting;
        quitting.start();
        run.signal(SIGTERM);
        const QString missing = QStringLiteral("1 row could not be written to the press record "
                                               "in ") +
                                disk.path() + QStringLiteral("/tapwarden");
        QTRY_VERIFY2_WITH_TIMEOUT(run.said(missing) && run.said("Disconnected by user"),
                                  qPrintable(run.transcript()), 10000);
        const qint64 quitMs = quitting.elapsed();
        QVERIFY2(quitMs < 5000, qPrintable(QString::number(quitMs)));
        // The process itself ends once the disk lets go of the thread stuck in its write.
        QVERIFY(disk.thaw());
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
    }

    // Run by a plain user whose data folder (XDG_DATA_HOME) another user controls, and who has
    // put a link to the user's ~/.bash_login where today's record would be: nothing is written
    // there, and the log says why. In a folder of its own, the record is the user's alone.
    void aPlainUsersRecord_data() {
        QTest::addColumn<bool>("hostile");
        QTest::newRow("a data folder of another user's") << true;
        QTest::newRow("a data folder of its own") << false;
    }
    void aPlainUsersRecord() {
        QFETCH(bool, hostile);
        if (::geteuid() != 0)
            QSKIP("Needs root, to make the users' folders and to run the program as a plain user");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv (util-linux) is missing");
        constexpr uid_t user = 65534;
        constexpr uid_t other = 65533;
        QTemporaryDir base;
        QVERIFY(base.isValid());
        QVERIFY(::chmod(QFile::encodeName(base.path()).constData(), 0755) == 0);
        const QString home = base.filePath(QStringLiteral("home"));
        QVERIFY(QDir().mkpath(home + QStringLiteral("/config")));
        const QString login = home + QStringLiteral("/.bash_login");
        const QByteArray loginText = "export PATH=$HOME/bin:$PATH\n";
        {
            QFile file(login);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(loginText);
        }
        for (const QString& path : {home, home + QStringLiteral("/config"), login})
            QVERIFY(chownAll(path, user));
        const QString data = base.filePath(QStringLiteral("data"));
        const QString folder = data + QStringLiteral("/tapwarden");
        const QString day = folder + u'/' + PressRecord::fileName(QDate::currentDate());
        QVERIFY(QDir().mkpath(folder));
        if (hostile) {
            QVERIFY(::chmod(QFile::encodeName(data).constData(), 0777) == 0);
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0777) == 0);
            QVERIFY(QFile::link(login, day));
            for (const QString& path : {data, folder, day})
                QVERIFY(chownAll(path, other));
        } else {
            QVERIFY(QDir(folder).removeRecursively());
            QVERIFY(chownAll(data, user));
        }
        PtyDevice device;
        QVERIFY(chownAll(device.slavePath(), user));

        QProcessEnvironment environment = programEnvironment(home);
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
        Run run({"--port", device.slavePath(), "--no-api", "--no-sound"}, environment,
                {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"});
        QTRY_VERIFY2_WITH_TIMEOUT(
            run.said(QStringLiteral("Connected to %1 at 115200 baud").arg(device.slavePath())),
            qPrintable(run.transcript()), startTimeoutMs);
        QVERIFY(device.write("1"));
        QTRY_VERIFY2(run.said(received1), qPrintable(run.transcript()));
        const QString refused = QStringLiteral("The press record cannot be written to ") + folder +
                                QStringLiteral(": the folder belongs to another user");
        if (hostile)
            QTRY_VERIFY2(run.said(refused), qPrintable(run.transcript()));
        else
            QTRY_VERIFY(QFile(day).size() > PressRecord::header.size());
        run.signal(SIGTERM);
        QVERIFY2(run.endsCleanly(), qPrintable(run.transcript()));
        QCOMPARE(run.said(refused), hostile);
        QCOMPARE(
            run.said(QStringLiteral("1 row could not be written to the press record in ") + folder),
            hostile);

        QFile file(login);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), loginText);
        if (!hostile) {
            struct stat st {};
            QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0700));
            QCOMPARE(st.st_uid, user);
            QCOMPARE(::stat(QFile::encodeName(day).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0600));
            QCOMPARE(st.st_uid, user);
        }
    }
};

QTEST_MAIN(RecordFilesTest)
#include "test_record_files.moc"

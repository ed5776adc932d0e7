// The settings file kept private on disk: the folder 0700 and the file 0600, a link written
// through to a file of this user's, and nothing of anyone else's ever read, written over or put
// in place of; as root and, where that matters, as a plain user.
#include "manager/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr uid_t nobody = 65534;
// Set in the environment of this program run again as a plain user: the configuration
// folder its settings are to be saved in.
const char childVariable[] = "TAPWARDEN_SETTINGS_FILES_CONFIG";

struct Node {
    bool exists = false;
    mode_t type = 0;
    mode_t mode = 0; // the permission bits
    uid_t owner = 0;
    ino_t inode = 0;
    dev_t device = 0; // a device node's numbers
    bool operator==(const Node&) const = default;
};

Node nodeAt(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    return {true,          status.st_mode & S_IFMT, status.st_mode & 07777,
            status.st_uid, status.st_ino,           status.st_rdev};
}

// As "0600", so that a failure reads as modes do.
QString modeOf(const QString& path) {
    return QStringLiteral("%1").arg(nodeAt(path).mode, 4, 8, QLatin1Char('0'));
}

QByteArray textOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeText(const QString& path, const QByteArray& text, mode_t mode) {
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(text), text.size());
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

void chmodPath(const QString& path, mode_t mode) {
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

QString nameOf(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QStringLiteral("user %1").arg(uid);
}

const QByteArray zoomThree = "[General]\nwindow/zoom=3\n";

// What a link to the settings may lead to.
enum class LeadsTo { ownFile, ownFileInAnOpenFolder, nothing, anotherUsersFile, deviceNode };

} // namespace

Q_DECLARE_METATYPE(LeadsTo)

class SettingsFilesTest : public QObject {
    Q_OBJECT
    mode_t m_umask = 0;

private slots:
    // As a desktop session has it, so that nothing is private by chance.
    void initTestCase() { m_umask = ::umask(022); }
    void cleanupTestCase() { ::umask(m_umask); }

    // The folder 0700 and the file 0600, made so or taken down to that at the start, whatever
    // an earlier version left; the configuration folder is this program's own only when it
    // made it.
    void privateModes_data() {
        QTest::addColumn<QString>("before");
        QTest::newRow("nothing there") << "nothing";
        QTest::newRow("the desktop's configuration folder") << "config folder";
        QTest::newRow("an earlier version's files") << "earlier";
    }
    void privateModes() {
        QFETCH(QString, before);
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const QString config = top.filePath("config");
        const QString folder = config + "/tapwarden";
        const QString path = Settings::filePathIn(config);
        if (before != "nothing") {
            QVERIFY(QDir().mkpath(config));
            chmodPath(config, 0755);
        }
        if (before == "earlier") {
            writeText(path, zoomThree, 0644);
            chmodPath(folder, 0755);
        }

        Settings settings(config);
        if (before == "earlier") {
            // Before anything is saved.
            QCOMPARE(modeOf(folder), QStringLiteral("0700"));
            QCOMPARE(modeOf(path), QStringLiteral("0600"));
            QCOMPARE(settings.zoom(), 3);
        }
        settings.setZoom(5);
        settings.flush();
        QCOMPARE(settings.saveProblem(), QString());
        QCOMPARE(modeOf(config), QString::fromLatin1(before == "nothing" ? "0700" : "0755"));
        QCOMPARE(modeOf(folder), QStringLiteral("0700"));
        QCOMPARE(modeOf(path), QStringLiteral("0600"));
        QCOMPARE(Settings(config).zoom(), 5);
    }

    // A link is written through to the file it leads to when that is a regular file of this
    // user's in a folder that only its owner may change: the link stays, and the file is this
    // user's, 0600. Anything else is never written, and a line says why.
    void links_data() {
        QTest::addColumn<LeadsTo>("leadsTo");
        QTest::newRow("this user's file") << LeadsTo::ownFile;
        QTest::newRow("this user's file in a folder all may change")
            << LeadsTo::ownFileInAnOpenFolder;
        QTest::newRow("nothing") << LeadsTo::nothing;
        QTest::newRow("another user's file") << LeadsTo::anotherUsersFile;
        QTest::newRow("a device node") << LeadsTo::deviceNode;
    }
    void links() {
        QFETCH(LeadsTo, leadsTo);
        const bool root = ::geteuid() == 0;
        if (leadsTo == LeadsTo::anotherUsersFile && !root)
            QSKIP("needs root to give a file to another user");
        QTemporaryDir top;
        QVERIFY(top.isValid());
        const QString config = top.filePath("config");
        const QString path = Settings::filePathIn(config);
        const QString elsewhere = top.filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        chmodPath(elsewhere, leadsTo == LeadsTo::ownFileInAnOpenFolder ? 0777 : 0755);
        QString target = elsewhere + "/tapwarden.conf";
        switch (leadsTo) {
        case LeadsTo::ownFile:
        case LeadsTo::ownFileInAnOpenFolder:
            writeText(target, zoomThree, 0644);
            break;
        case LeadsTo::nothing:
            break;
        case LeadsTo::anotherUsersFile:
            writeText(target, zoomThree, 0666);
            QCOMPARE(::chown(QFile::encodeName(target).constData(), nobody, nobody), 0);
            break;
        case LeadsTo::deviceNode:
            // /dev/null's numbers in a folder of the test's, where root may make one; else a
            // FIFO, which is no file either.
            target = elsewhere + "/null";
            QCOMPARE(
                root ? ::mknod(QFile::encodeName(target).constData(), S_IFCHR | 0666, makedev(1, 3))
                     : ::mkfifo(QFile::encodeName(target).constData(), 0666),
                0);
            break;
        }
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QVERIFY(QFile::link(target, path));
        const Node before = nodeAt(target);

        Settings settings(config);
        QStringList told;
        settings.setStandardError([&](const QString& line) { told << line; });
        settings.setZoom(5);
        settings.flush();

        // The link is never replaced.
        QVERIFY(QFileInfo(path).isSymLink());
        QCOMPARE(QFileInfo(path).symLinkTarget(), target);
        if (leadsTo == LeadsTo::ownFile) {
            QCOMPARE(settings.saveProblem(), QString());
            const Node after = nodeAt(target);
            QCOMPARE(after.type, mode_t(S_IFREG));
            QCOMPARE(after.owner, ::geteuid());
            QCOMPARE(after.mode, mode_t(0600));
            QCOMPARE(Settings(config).zoom(), 5);
            return;
        }
        // Only this user's own file is taken down to 0600, and not replaced.
        Node expected = before;
        if (leadsTo == LeadsTo::ownFileInAnOpenFolder)
            expected.mode = 0600;
        QCOMPARE(nodeAt(target), expected);
        if (before.type == S_IFREG)
            QCOMPARE(textOf(target), zoomThree);
        const QString passedOver = QStringLiteral("The settings file %1 %2: passed over; using the "
                                                  "defaults, and changes are not saved")
                                       .arg(path);
        switch (leadsTo) {
        case LeadsTo::ownFileInAnOpenFolder:
            QCOMPARE(settings.saveProblem(),
                     "it leads to " + target + ", in a folder other users may change");
            QCOMPARE(told,
                     QStringList{"Cannot save the settings to " + path + ": " +
                                 settings.saveProblem() + "; changes are kept for this run only"});
            break;
        case LeadsTo::nothing:
            QCOMPARE(settings.saveProblem(),
                     "it is a link to " + target + ", where there is no file");
            QVERIFY(!nodeAt(target).exists);
            break;
        case LeadsTo::anotherUsersFile:
            // Not even read: it would say where this user's presses go.
            QCOMPARE(settings.readProblem(),
                     passedOver.arg("belongs to " + nameOf(nobody) + ", not to you"));
            QCOMPARE(settings.zoom(), 5);
            QCOMPARE(Settings(config).zoom(), 0);
            break;
        case LeadsTo::deviceNode:
            QCOMPARE(
                settings.readProblem(),
                passedOver.arg(root ? QStringLiteral("is a character device, not a regular file")
                                    : QStringLiteral("is a FIFO, not a regular file")));
            break;
        case LeadsTo::ownFile:
            break;
        }
    }

    // As a plain user, who may write a file of root's that is open to all: the settings behind
    // a link to it are passed over, and that file stays root's as it was, though the folder
    // it is in is the user's (a save writes a new file there and renames it over the old one).
    // The user's own settings are the user's, 0600 in a folder 0700.
    void asAPlainUser() {
        if (::geteuid() != 0)
            QSKIP("needs root to give files to another user");
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("setpriv (util-linux) is missing");
        QTemporaryDir top;
        QVERIFY(top.isValid());
        chmodPath(top.path(), 0711);
        const QString home = top.filePath("home");
        const QString shared = home + "/shared";
        const QString rootsFile = shared + "/tapwarden.conf";
        const QString linked = home + "/linked";
        const QString own = home + "/own";
        QVERIFY(QDir().mkpath(shared));
        QVERIFY(QDir().mkpath(linked + "/tapwarden"));
        for (const QString& folder : {home, shared, linked, linked + "/tapwarden"})
            QCOMPARE(::chown(QFile::encodeName(folder).constData(), nobody, nobody), 0);
        writeText(rootsFile, zoomThree, 0666);
        QVERIFY(QFile::link(rootsFile, Settings::filePathIn(linked)));
        QCOMPARE(
            ::lchown(QFile::encodeName(Settings::filePathIn(linked)).constData(), nobody, nobody),
            0);
        const Node before = nodeAt(rootsFile);

        const auto runAsNobody = [&](const QString& config) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(childVariable), config);
            child.setProcessEnvironment(environment);
            child.start(setpriv, {"--reuid=65534", "--regid=65534", "--clear-groups",
                                  QCoreApplication::applicationFilePath()});
            const bool ended = child.waitForFinished(60000);
            const QString output = QString::fromLocal8Bit(child.readAllStandardOutput());
            if (!ended || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
                return QStringLiteral("child failed: ") + output +
                       QString::fromLocal8Bit(child.readAllStandardError());
            return output;
        };

        const QString told = runAsNobody(linked);
        QCOMPARE(nodeAt(rootsFile), before);
        QCOMPARE(textOf(rootsFile), zoomThree);
        QCOMPARE(told, "read: The settings file " + Settings::filePathIn(linked) +
                           " belongs to root, not to you: passed over; using the defaults, and "
                           "changes are not saved\nsave: " +
                           Settings::filePathIn(linked) + " belongs to root, not to you\n");

        QCOMPARE(runAsNobody(own), QStringLiteral("read: \nsave: \n"));
        for (const QString& folder : {own, own + "/tapwarden"}) {
            QCOMPARE(nodeAt(folder).owner, nobody);
            QCOMPARE(modeOf(folder), QStringLiteral("0700"));
        }
        QCOMPARE(nodeAt(Settings::filePathIn(own)).owner, nobody);
        QCOMPARE(modeOf(Settings::filePathIn(own)), QStringLiteral("0600"));
        QVERIFY(textOf(Settings::filePathIn(own)).contains("zoom=4"));
    }
};

// This program run again as a plain user: saves a change to the settings in the folder named,
// and says what the settings said of it.
int saveAsChild(const QString& config) {
    Settings settings(config);
    settings.setStandardError([](const QString&) {});
    settings.setZoom(4);
    settings.flush();
    std::printf("read: %s\nsave: %s\n", qPrintable(settings.readProblem()),
                qPrintable(settings.saveProblem()));
    return 0;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(childVariable))
        return saveAsChild(qEnvironmentVariable(childVariable));
    SettingsFilesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_settings_files.moc"

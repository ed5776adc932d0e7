// Remembered settings: what is kept from one manager to the next, which box is remembered,
// files that cannot be used.
#include "manager/SerialPortManager.h"
#include "manager/Settings.h"
#include "support/FakeSerialTree.h"
#include "support/LogLines.h"
#include "support/ManagerOnPorts.h"
#include "support/PtyDevice.h"
#include "support/SettingsRig.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// What is found where the settings file should be.
enum class Place { file, linkToFile, directory, socket };

// `place` at `path`, `content` in the file (at `real` for a link).
void makePlace(Place place, const QString& path, const QString& real, const QByteArray& content) {
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    switch (place) {
    case Place::file:
    case Place::linkToFile: {
        QFile file(real);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(content), content.size());
        if (place == Place::linkToFile)
            QVERIFY(QFile::link(real, path));
        break;
    }
    case Place::directory:
        QVERIFY(QDir().mkpath(path));
        break;
    case Place::socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        QVERIFY(name.size() < qsizetype(sizeof address.sun_path));
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd); // the socket file stays
        break;
    }
    }
}

} // namespace

Q_DECLARE_METATYPE(Place)

class SettingsTest : public QObject {
    Q_OBJECT
private slots:
    void choicesOutliveTheManager() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            Rig first(dir.path(), twoBoxes);
            QVERIFY(first->logEntries().empty()); // nothing saved yet, nothing to complain of
            first->refreshPorts();
            first->setSelectedPort(QStringLiteral("/dev/ttyUSB1"));
            first->setSelectedBaudRate(9600);
            // A comma is QSettings' list syntax; the prefix must come back as the same text.
            first->setUrlPrefix(QStringLiteral("http://127.0.0.1:8080/quiz,night"));
            first->setPlaySoundLocally(false);
            first->setMakeApiRequest(false);
            first->appendLog(QStringLiteral("not kept"), LogEntryType::info);
            // On disk soon after the change, not only when the manager goes.
            QTRY_VERIFY(fileText(dir.path()).contains("makeApiRequest=false"));
        }
        const QByteArray text = fileText(dir.path());
        QVERIFY2(text.contains("path=/dev/ttyUSB1") && text.contains("identity="), text);
        QVERIFY2(!text.contains("not kept"), text);

        Rig second(dir.path(), twoBoxes);
        QCOMPARE(second->selectedBaudRate(), 9600);
        QCOMPARE(second->urlPrefix(), QStringLiteral("http://127.0.0.1:8080/quiz,night"));
        QVERIFY(!second->playSoundLocally());
        QVERIFY(!second->makeApiRequest());
        QVERIFY(second->logEntries().empty());
        second->refreshPorts(); // keeps the remembered box, not the first one listed
        QCOMPARE(second->selectedPort(), QStringLiteral("/dev/ttyUSB1"));
    }

    // A restart in the middle of a quiz carries on at its question the same day; another day,
    // or a value that makes no sense, starts at question 1.
    void theQuizGoesOnTheSameDay_data() {
        QTest::addColumn<QByteArray>("quiz"); // the [quiz] group, %1: today
        QTest::addColumn<quint64>("question");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("today") << QByteArray("question=4\ndate=%1\n") << quint64(4)
                               << QStringList{"Continuing the quiz of earlier today at question 4"};
        QTest::newRow("yesterday")
            << QByteArray("question=4\ndate=%0\n") << quint64(1) << QStringList();
        QTest::newRow("no date") << QByteArray("question=4\n") << quint64(1) << QStringList();
        QTest::newRow("question 0")
            << QByteArray("question=0\ndate=%1\n") << quint64(1)
            << QStringList{"The settings file %2 has unusable values for quiz/question; using "
                           "the defaults for them"};
        QTest::newRow("beyond the last")
            << QByteArray("question=10000\ndate=%1\n") << quint64(1)
            << QStringList{"The settings file %2 has unusable values for quiz/question; using "
                           "the defaults for them"};
    }
    void theQuizGoesOnTheSameDay() {
        QFETCH(QByteArray, quiz);
        QFETCH(quint64, question);
        QFETCH(QStringList, lines);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QDate today = QDate::currentDate();
        quiz.replace("%1", today.toString(Qt::ISODate).toLatin1());
        quiz.replace("%0", today.addDays(-1).toString(Qt::ISODate).toLatin1());
        writeFile(dir.path(), "[quiz]\n" + quiz);
        lines.replaceInStrings(QStringLiteral("%2"), Settings::filePathIn(dir.path()));
        Rig rig(dir.path(), twoBoxes);
        QCOMPARE(rig->question(), question);
        QCOMPARE(logMessages(*rig), lines);
    }

    // The question is saved with its day as it changes, whichever way it changes.
    void theQuestionIsSavedAsItChanges() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            Rig first(dir.path(), twoBoxes);
            first->nextQuestion();
            first->nextQuestion();
            first->setQuestion(8);
            first->previousQuestion();
            QCOMPARE(first->question(), quint64(7));
        }
        const QByteArray text = fileText(dir.path());
        QVERIFY2(text.contains("question=7") &&
                     text.contains("date=" + QDate::currentDate().toString(Qt::ISODate).toLatin1()),
                 text);
        {
            Rig second(dir.path(), twoBoxes);
            QCOMPARE(second->question(), quint64(7));
            second->newQuiz();
        }
        Rig third(dir.path(), twoBoxes);
        QCOMPARE(third->question(), quint64(1));
    }

    // The buttons' team names and colours: kept as set, and read back as plain text on one line
    // whatever a hand put in the file.
    void teamNamesAndColours() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            Rig first(dir.path(), twoBoxes);
            QCOMPARE(first.settings->buttonName(1), QString());
            first.settings->setButtonName(1, QStringLiteral("Team Red, the fast"));
            first.settings->setButtonColor(1, QStringLiteral("red"));
            first.settings->setButtonName(2, QStringLiteral("Blue"));
        }
        {
            Rig second(dir.path(), twoBoxes);
            QCOMPARE(second.settings->buttonName(1), QStringLiteral("Team Red, the fast"));
            QCOMPARE(second.settings->buttonColor(1), QStringLiteral("red"));
            QCOMPARE(second.settings->buttonName(2), QStringLiteral("Blue"));
            QCOMPARE(second.settings->buttonColor(2), QString());
        }
        writeFile(dir.path(), "[teams]\nbutton1Name=\"Red\\nTeam\\x1b[31m\"\nbutton2Name=" +
                                  QByteArray(Settings::maxButtonNameLength + 1, 'x') +
                                  "\nbutton1Color=Red!\nbutton2Color=amber\n");
        Rig third(dir.path(), twoBoxes);
        QCOMPARE(third.settings->buttonName(1), QStringLiteral("Red\\x0aTeam\\x1b[31m"));
        QCOMPARE(third.settings->buttonName(2), QString());
        QCOMPARE(third.settings->buttonColor(1), QString());
        QCOMPARE(third.settings->buttonColor(2), QStringLiteral("amber"));
        QCOMPARE(logMessages(*third),
                 QStringList{"The settings file " + Settings::filePathIn(dir.path()) +
                             " has unusable values for teams/button1Color, teams/button2Name; "
                             "using the defaults for them"});
    }

    // Within one process QSettings hands back the values as they were set; a later run reads
    // them from the file's text.
    void readsTheFileOfAnotherRun() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        writeFile(dir.path(), "[General]\nbaudRate=9600\nmakeApiRequest=false\n"
                              "playSoundLocally=false\nurlPrefix=\"http://127.0.0.1:8080/a,b\"\n\n"
                              "[box]\nidentity=\npath=/dev/ttyUSB1\n");
        Rig rig(dir.path(), twoBoxes);
        QCOMPARE(logMessages(*rig), QStringList());
        QCOMPARE(rig->selectedBaudRate(), 9600);
        QCOMPARE(rig->urlPrefix(), QStringLiteral("http://127.0.0.1:8080/a,b"));
        QVERIFY(!rig->playSoundLocally());
        QVERIFY(!rig->makeApiRequest());
        rig->refreshPorts();
        QCOMPARE(rig->selectedPort(), QStringLiteral("/dev/ttyUSB1"));
    }

    void noFileGivesTheDefaults() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        Rig rig(dir.path(), twoBoxes);
        QCOMPARE(rig->selectedBaudRate(), 115200);
        QCOMPARE(rig->urlPrefix(), SerialPortManager::defaultUrlPrefix);
        QVERIFY(rig->playSoundLocally());
        QVERIFY(rig->makeApiRequest());
        QVERIFY(rig->logEntries().empty());
        rig->refreshPorts();
        QCOMPARE(rig->selectedPort(), QStringLiteral("/dev/ttyUSB0"));
        QVERIFY(rig.settings->rememberedBoxPath().isEmpty());
    }

    // While the remembered box is away, a refresh falls back on another port; quitting then
    // must not make that port the remembered one.
    void fallbackIsNotRemembered() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString builtIn = QStringLiteral("/dev/ttyS0");
        const QString box = QStringLiteral("/dev/ttyUSB1");
        {
            Rig picked(dir.path(), {builtIn, box});
            picked->refreshPorts();
            QCOMPARE(picked->selectedPort(), builtIn); // the first listed: not remembered
            picked->setSelectedPort(box);
        }
        {
            Rig boxAway(dir.path(), {builtIn});
            boxAway->refreshPorts();
            QCOMPARE(boxAway->selectedPort(), builtIn);
            boxAway.ports = {builtIn, QStringLiteral("/dev/ttyUSB7")};
            boxAway->refreshPorts(); // still the fallback, and still not a choice
        }
        Rig boxBack(dir.path(), {builtIn, box});
        boxBack->refreshPorts();
        QCOMPARE(boxBack->selectedPort(), box);
    }

    // Connecting to the port a refresh preselected makes it the chosen box.
    void connectingRemembersThePort() {
        PtyDevice device;
        QVERIFY(device.isValid());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        {
            Rig rig(dir.path(), {device.slavePath()});
            rig->setPlaySoundLocally(false);
            rig->setMakeApiRequest(false);
            rig->refreshPorts();
            rig->connect();
            QVERIFY(rig->isConnected());
            rig->disconnect();
        }
        Rig next(dir.path(), {QStringLiteral("/dev/ttyACM0"), device.slavePath()});
        next->refreshPorts();
        QCOMPARE(next->selectedPort(), device.slavePath());
    }

    // The box is remembered by what it is: at the next start it is chosen under whatever name
    // it has now, not the first adapter listed.
    void boxRememberedByIdentity() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const UsbAdapter box;
        const UsbAdapter other{.serial = QStringLiteral("OTHER001"),
                               .productName = QStringLiteral("Cable"),
                               .usbPort = QStringLiteral("1-4")};
        {
            FakeSerialTree tree;
            QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB0"), other));
            QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB1"), box));
            SerialPortManager m(optionsOnTree(tree));
            Settings settings(dir.path());
            settings.restoreInto(m);
            m.setPlaySoundLocally(false);
            m.setMakeApiRequest(false);
            m.refreshPorts();
            m.setSelectedPort(tree.node(QStringLiteral("ttyUSB1")));
            m.connect();
            QVERIFY(m.isConnected());
            QVERIFY(!m.lastConnectedIdentity().isEmpty());
        }
        QVERIFY2(fileText(dir.path()).contains("BZ000001"), fileText(dir.path()));

        FakeSerialTree tree;
        QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB0"), other));
        QVERIFY(tree.plugUsb(QStringLiteral("ttyUSB2"), box));
        SerialPortManager m(optionsOnTree(tree));
        Settings settings(dir.path());
        settings.restoreInto(m);
        m.refreshPorts();
        QCOMPARE(m.selectedPort(), tree.node(QStringLiteral("ttyUSB2")));
    }

    void unusableFile_data() {
        QTest::addColumn<Place>("place");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("complaint"); // %1: the file's path
        QTest::addColumn<bool>("apiRequest");
        // Saved over once changed, what was there kept as the copy; else left as it is.
        QTest::addColumn<bool>("replaced");

        static const char damagedText[] = "\x00\x01\xff\xfe[General\nbaudRate\n=9600\n";
        const QByteArray damaged(damagedText, sizeof damagedText - 1);
        const QString isDamaged =
            QStringLiteral("The settings file %1 is damaged; using the defaults");
        QTest::newRow("damaged") << Place::file << damaged << isDamaged << true << true;
        // The file behind the link is kept, and the link leads to the new one.
        QTest::newRow("damaged, behind a link")
            << Place::linkToFile << damaged << isDamaged << true << true;
        // Never opened: a FIFO would hold the start for ever, and nothing is written over it.
        QTest::newRow("a directory")
            << Place::directory << QByteArray()
            << QStringLiteral("The settings file %1 is a directory, not a regular file: passed "
                              "over; using the defaults, and changes are not saved")
            << true << false;
        QTest::newRow("a socket")
            << Place::socket << QByteArray()
            << QStringLiteral("The settings file %1 is a socket, not a regular file: passed over; "
                              "using the defaults, and changes are not saved")
            << true << false;
        // Not read at all: what it holds does not count.
        const QByteArray large = "[General]\nbaudRate=9600\nmakeApiRequest=false\npad=" +
                                 QByteArray(Settings::maxFileSize, 'x') + '\n';
        QTest::newRow("larger than 64 KiB")
            << Place::file << large
            << QStringLiteral("The settings file %1 is larger than 64 KiB (") +
                   QString::number(large.size()) +
                   QStringLiteral(" bytes): not read; using the defaults")
            << true << true;
        // The usable value stays; each of the others falls back on its default.
        QTest::newRow("values that make no sense")
            << Place::file
            << QByteArray("[General]\nbaudRate=12345\nurlPrefix=a, b\nplaySoundLocally=yes\n"
                          "makeApiRequest=false\n")
            << QStringLiteral("The settings file %1 has unusable values for baudRate, urlPrefix, "
                              "playSoundLocally; using the defaults for them")
            << false << true;
    }
    void unusableFile() {
        QFETCH(Place, place);
        QFETCH(QByteArray, content);
        QFETCH(QString, complaint);
        QFETCH(bool, apiRequest);
        QFETCH(bool, replaced);
        // A path is outside text: what looks like a placeholder in it stays as it is.
        QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/settings %2 %3-XXXXXX"));
        QVERIFY(dir.isValid());
        const QString path = Settings::filePathIn(dir.path());
        const QString real = place == Place::linkToFile ? dir.filePath("real.conf") : path;
        makePlace(place, path, real, content);
        if (QTest::currentTestFailed())
            return;
        const QString kept = Settings::keptCopyPath(real);

        {
            Rig rig(dir.path(), twoBoxes);
            QCOMPARE(logMessages(*rig), QStringList{complaint.arg(path)});
            QCOMPARE(rig->logEntries().front().type, LogEntryType::error);
            QCOMPARE(rig->selectedBaudRate(), 115200);
            QCOMPARE(rig->urlPrefix(), SerialPortManager::defaultUrlPrefix);
            QVERIFY(rig->playSoundLocally());
            QCOMPARE(rig->makeApiRequest(), apiRequest);
            rig->refreshPorts();
            QCOMPARE(rig->selectedPort(), QStringLiteral("/dev/ttyUSB0"));
            rig->setSelectedBaudRate(19200); // saving over it must not fail or crash
            rig.settings->flush();
            if (replaced)
                QCOMPARE(logMessages(*rig, 1),
                         QStringList{"Kept the settings file as it was in " + kept});
            else
                QCOMPARE(logMessages(*rig, 1), QStringList());
        }

        Rig next(dir.path(), twoBoxes);
        if (!replaced) {
            QCOMPARE(logMessages(*next), QStringList{complaint.arg(path)});
            QCOMPARE(next->selectedBaudRate(), 115200);
            QCOMPARE(QFileInfo(path).isDir(), place == Place::directory);
            QVERIFY(!QFile::exists(kept));
            struct stat status {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
            QCOMPARE(S_ISSOCK(status.st_mode), place == Place::socket);
            return;
        }
        // The change replaced the file with a clean one; what was usable is still there, and
        // what was there first is kept.
        QCOMPARE(logMessages(*next), QStringList());
        QCOMPARE(next->selectedBaudRate(), 19200);
        QCOMPARE(next->makeApiRequest(), apiRequest);
        QFile copy(kept);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.readAll() == content);
        QCOMPARE(QFileInfo(path).isSymLink(), place == Place::linkToFile);
    }

    // The largest file there may be is read as any other.
    void largestFileIsRead() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray text = "[General]\nbaudRate=9600\npad=";
        text += QByteArray(Settings::maxFileSize - text.size() - 1, 'x') + '\n';
        QCOMPARE(text.size(), Settings::maxFileSize);
        writeFile(dir.path(), text);
        Rig rig(dir.path(), twoBoxes);
        QCOMPARE(logMessages(*rig), QStringList());
        QCOMPARE(rig->selectedBaudRate(), 9600);
    }

    // A save that fails is told once, in the log and on standard error, and once more when a
    // save works again; nothing of the changes made meanwhile is lost. Here the settings folder
    // cannot be made, which stops even root.
    void aFailedSaveIsTold() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = Settings::filePathIn(dir.path());
        const QString folder = QFileInfo(path).path();
        QFile blocker(folder);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        Rig rig(dir.path(), twoBoxes);
        QStringList told;
        rig.settings->setStandardError([&](const QString& line) { told << line; });
        QSignalSpy changes(rig.settings, &Settings::saveProblemChanged);
        QVERIFY(rig.settings->saveProblem().isEmpty());
        const QString failed = QStringLiteral("Cannot save the settings to %1: %2 is not a folder; "
                                              "changes are kept for this run only")
                                   .arg(path, folder);

        rig->setSelectedBaudRate(9600);
        rig.settings->flush();
        QCOMPARE(rig.settings->saveProblem(), folder + QStringLiteral(" is not a folder"));
        QCOMPARE(changes.size(), 1);
        rig->setUrlPrefix(QStringLiteral("http://127.0.0.1:9/quiz"));
        rig.settings->flush();
        QCOMPARE(logMessages(*rig), QStringList{failed});
        QCOMPARE(rig->logEntries().back().type, LogEntryType::error);
        QCOMPARE(told, QStringList{failed});
        QCOMPARE(changes.size(), 1);

        QVERIFY(QFile::remove(folder));
        rig->setSelectedBaudRate(19200);
        rig.settings->flush();
        const QString again = QStringLiteral("Settings saved to %1 again").arg(path);
        QCOMPARE(logMessages(*rig), (QStringList{failed, again}));
        QCOMPARE(told, (QStringList{failed, again}));
        QVERIFY(rig.settings->saveProblem().isEmpty());
        QCOMPARE(changes.size(), 2);
        // What was changed while it failed is in the file too.
        const QByteArray text = fileText(dir.path());
        QVERIFY2(text.contains("baudRate=19200") && text.contains("http://127.0.0.1:9/quiz"), text);
    }
};

QTEST_MAIN(SettingsTest)
#include "test_settings.moc"

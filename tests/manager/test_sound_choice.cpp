// The manager's sound: a sound file that cannot be played is said once, on standard output as
// the player says it, and nothing of it reaches the log; the window learns of it as a problem.
#include "manager/SerialPortManager.h"
#include "support/BrokenSounds.h"
#include "support/StdoutCapture.h"

#include <QTemporaryDir>
#include <QTest>

class SoundChoiceTest : public QObject {
    Q_OBJECT
private slots:
    void aBrokenSoundIsSaidOnce_data() { addBrokenSoundRows(); }
    void aBrokenSoundIsSaidOnce() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("08-fastest_player.wav"));
        QByteArray line;
        bool rootReadsIt = false;
        QVERIFY(placeBrokenSound(path, line, rootReadsIt));
        if (rootReadsIt)
            QSKIP("root reads files whatever their permissions");
        SerialPortManager::Options options;
        options.soundLocation = path;
        StdoutCapture capture;
        const SerialPortManager manager(options);
        // Prepared once the start choices are in, at the next turn of the event loop.
        QTRY_VERIFY(!manager.soundProblem().isEmpty());
        QCOMPARE(capture.finish(), line + '\n');
        QVERIFY(manager.logEntries().empty());
    }
};

QTEST_GUILESS_MAIN(SoundChoiceTest)
#include "test_sound_choice.moc"

#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include <unistd.h>

// Sound files that cannot be played, as QtTest rows, each with the one line it must give:
// missing, empty, of another format, cut short, unreadable. Made from the shipped sound.
inline void addBrokenSoundRows() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<bool>("unreadable");
    QTest::addColumn<QByteArray>("line");

    QFile shipped(QStringLiteral(":/08-fastest_player.wav"));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    const QByteArray wav = shipped.readAll();
    QVERIFY(wav.size() > 44);
    QByteArray notWave = wav;
    notWave.replace(8, 4, "AVI ");
    QByteArray floatFormat = wav;
    floatFormat[20] = 3; // WAVE_FORMAT_IEEE_FLOAT

    QTest::newRow("missing") << false << QByteArray() << false
                             << QByteArray("Sound file 08-fastest_player.wav not found in bundle");
    QTest::newRow("empty") << true << QByteArray() << false
                           << QByteArray("Failed to load sound: the file is empty");
    QTest::newRow("not RIFF") << true << QByteArray("ID3\x03 this is an MP3 really") << false
                              << QByteArray(
                                     "Failed to load sound: the file is not a RIFF/WAVE file");
    QTest::newRow("RIFF, not WAVE")
        << true << notWave << false
        << QByteArray("Failed to load sound: the file is a RIFF file but not a WAVE file");
    QTest::newRow("not PCM")
        << true << floatFormat << false
        << QByteArray("Failed to load sound: the audio is not in PCM format (format code 3)");
    QTest::newRow("truncated after the header")
        << true << wav.left(44) << false
        << QByteArray("Failed to load sound: the audio data is cut short");
    QTest::newRow("unreadable") << true << wav << true
                                << QByteArray("Failed to load sound: the file cannot be read "
                                              "(Permission denied)");
}

// The current row's file at `path` (none for "missing"), and in `expected` the line it must
// give. `rootReadsIt`: the row's file is unreadable only to others than root, and this is root,
// so the row cannot be played here. False when the file could not be made.
inline bool placeBrokenSound(const QString& path, QByteArray& expected, bool& rootReadsIt) {
    QFETCH(bool, exists);
    QFETCH(QByteArray, contents);
    QFETCH(bool, unreadable);
    QFETCH(QByteArray, line);
    expected = line;
    rootReadsIt = unreadable && ::geteuid() == 0;
    if (!exists || rootReadsIt)
        return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size())
        return false;
    file.close();
    return !unreadable || file.setPermissions(QFileDevice::WriteOwner);
}

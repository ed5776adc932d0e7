// The WAV reader on its own: which files it plays and what it takes of them, and the words for
// each file it refuses. No audio server is involved.
#include "reactions/WavReader.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <unistd.h>

namespace {

const QString shippedSound = QStringLiteral(":/08-fastest_player.wav");

QByteArray le16(quint16 value) {
    QByteArray bytes(2, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

QByteArray le32(quint32 value) {
    QByteArray bytes(4, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

// A chunk as a file holds it: its id, its length (the body's unless `length` says otherwise, as
// in a file cut short) and its body, padded to an even length.
QByteArray chunk(const char* id, const QByteArray& body, qint64 length = -1) {
    QByteArray bytes = QByteArray(id, 4) + le32(quint32(length < 0 ? body.size() : length)) + body;
    if (body.size() % 2)
        bytes += '\0';
    return bytes;
}

QByteArray fmt(quint16 code, quint16 channels, quint32 rate, quint16 bits) {
    const quint16 frame = quint16(channels * bits / 8);
    return chunk("fmt ", le16(code) + le16(channels) + le32(rate) + le32(rate * frame) +
                             le16(frame) + le16(bits));
}

QByteArray pcm(quint16 channels, quint32 rate, quint16 bits) {
    return fmt(1, channels, rate, bits);
}

QByteArray wave(const QByteArray& chunks) {
    return "RIFF" + le32(quint32(4 + chunks.size())) + "WAVE" + chunks;
}

QByteArray fileBytes(const QString& location) {
    QFile file(location);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestWavReader : public QObject {
    Q_OBJECT
private slots:
    void readsThePlayableFiles_data();
    void readsThePlayableFiles();
    void refusesTheOthers_data();
    void refusesTheOthers();
    void refusesMissingAndUnreadableFiles();
};

void TestWavReader::readsThePlayableFiles_data() {
    QTest::addColumn<QByteArray>("contents"); // empty: the shipped sound itself
    QTest::addColumn<int>("sample");          // pa_sample_format_t
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("rate");
    QTest::addColumn<QByteArray>("samples");

    // sox writes the canonical 44-byte header: 16-bit mono at 44.1 kHz.
    QTest::newRow("the shipped sound")
        << QByteArray() << int(PA_SAMPLE_S16LE) << 1 << 44100 << fileBytes(shippedSound).mid(44);

    const QByteArray frames("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    QTest::newRow("8-bit stereo") << wave(pcm(2, 8000, 8) + chunk("data", frames))
                                  << int(PA_SAMPLE_U8) << 2 << 8000 << frames;
    QTest::newRow("32-bit mono") << wave(pcm(1, 96000, 32) + chunk("data", frames))
                                 << int(PA_SAMPLE_S32LE) << 1 << 96000 << frames;
    // The channel and rate limits are the audio server's own.
    QTest::newRow("as many channels and as high a rate as can be played")
        << wave(pcm(PA_CHANNELS_MAX, PA_RATE_MAX, 8) + chunk("data", QByteArray(64, 'x')))
        << int(PA_SAMPLE_U8) << int(PA_CHANNELS_MAX) << int(PA_RATE_MAX) << QByteArray(64, 'x');
    // A fmt chunk of 18 bytes (with an empty extension) is as common as the plain 16.
    QByteArray longFmt = pcm(1, 22050, 16);
    longFmt.replace(4, 4, le32(18));
    longFmt += le16(0);
    QTest::newRow("longer format description")
        << wave(longFmt + chunk("data", frames)) << int(PA_SAMPLE_S16LE) << 1 << 22050 << frames;
    // Odd lengths are padded: the next chunk is found past the pad byte.
    QTest::newRow("chunks of odd length around the format")
        << wave(chunk("LIST", "abc") + pcm(2, 44100, 16) + chunk("fact", "x") +
                chunk("data", frames))
        << int(PA_SAMPLE_S16LE) << 2 << 44100 << frames;
    QTest::newRow("a chunk after the data")
        << wave(pcm(1, 44100, 16) + chunk("data", frames) + chunk("LIST", "INFOtrailing"))
        << int(PA_SAMPLE_S16LE) << 1 << 44100 << frames;
    // Only whole frames go to the audio output: the last 3 bytes of 11 make no 4-byte frame.
    QTest::newRow("a partial frame at the end")
        << wave(pcm(2, 44100, 16) + chunk("data", frames + "abc")) << int(PA_SAMPLE_S16LE) << 2
        << 44100 << frames;
}

void TestWavReader::readsThePlayableFiles() {
    QFETCH(QByteArray, contents);
    QFETCH(int, sample);
    QFETCH(int, channels);
    QFETCH(int, rate);
    QFETCH(QByteArray, samples);
    QVERIFY(!samples.isEmpty());

    QTemporaryDir dir;
    QString location = shippedSound;
    if (!contents.isEmpty()) {
        location = dir.filePath(QStringLiteral("sound.wav"));
        QFile file(location);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(contents), contents.size());
    }

    QByteArray read;
    WaveFormat format;
    QCOMPARE(readWave(location, read, format), QString());
    QCOMPARE(int(format.sample), sample);
    QCOMPARE(format.channels, channels);
    QCOMPARE(format.rate, rate);
    QCOMPARE(read, samples);
    QCOMPARE(read.size() % format.frameBytes(), 0);
}

void TestWavReader::refusesTheOthers_data() {
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("problem");

    const QByteArray data = chunk("data", QByteArray(16, 'x'));
    const QByteArray format = pcm(1, 44100, 16);

    QTest::newRow("empty") << QByteArray() << "the file is empty";
    QTest::newRow("shorter than a RIFF header")
        << QByteArray("RIFF\0\0", 6) << "the file is not a RIFF/WAVE file";
    QTest::newRow("not RIFF") << QByteArray("ID3\x03 this is an MP3 really")
                              << "the file is not a RIFF/WAVE file";
    QByteArray avi = wave(format + data);
    avi.replace(8, 4, "AVI ");
    QTest::newRow("RIFF, not WAVE") << avi << "the file is a RIFF file but not a WAVE file";
    QTest::newRow("RIFF header alone") << wave({}) << "the file has no format description";
    QTest::newRow("data before the format")
        << wave(data + format) << "the audio data comes before its format description";
    QTest::newRow("only other chunks")
        << wave(chunk("LIST", "INFO")) << "the file has no format description";
    QTest::newRow("format description under 16 bytes")
        << wave(chunk("fmt ", QByteArray(14, '\0')) + data)
        << "the format description is cut short";
    QTest::newRow("format description past the end")
        << wave(chunk("fmt ", format.mid(8), 40)) << "the format description is cut short";
    QTest::newRow("IEEE float") << wave(fmt(3, 1, 44100, 32) + data)
                                << "the audio is not in PCM format (format code 3)";
    QTest::newRow("extensible") << wave(fmt(0xFFFE, 2, 44100, 16) + data)
                                << "the audio is not in PCM format (format code 65534)";
    QTest::newRow("no channels") << wave(pcm(0, 44100, 16) + data)
                                 << "the format description names no channels or no rate";
    QTest::newRow("no rate") << wave(pcm(1, 0, 16) + data)
                             << "the format description names no channels or no rate";
    QTest::newRow("24-bit") << wave(pcm(1, 44100, 24) + data) << "24-bit samples are not supported";
    QTest::newRow("too many channels")
        << wave(pcm(PA_CHANNELS_MAX + 1, 44100, 8) + data)
        << "the audio has more channels or a higher rate than can be played";
    QTest::newRow("too high a rate")
        << wave(pcm(1, PA_RATE_MAX + 1, 8) + data)
        << "the audio has more channels or a higher rate than can be played";
    QTest::newRow("no data chunk") << wave(format) << "the file holds no audio data";
    QTest::newRow("empty data") << wave(format + chunk("data", {}))
                                << "the file holds no audio data";
    QTest::newRow("data shorter than a frame")
        << wave(pcm(2, 44100, 16) + chunk("data", "abc")) << "the file holds no audio data";
    QTest::newRow("data cut short")
        << wave(format + chunk("data", QByteArray(16, 'x'), 1000)) << "the audio data is cut short";
    QTest::newRow("shipped sound cut after its header")
        << fileBytes(shippedSound).left(44) << "the audio data is cut short";
}

void TestWavReader::refusesTheOthers() {
    QFETCH(QByteArray, contents);
    QFETCH(QString, problem);

    QTemporaryDir dir;
    const QString location = dir.filePath(QStringLiteral("sound.wav"));
    QFile file(location);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(contents), contents.size());
    file.close();

    // A refused file changes neither of what the caller holds.
    QByteArray samples("before");
    WaveFormat format;
    format.sample = PA_SAMPLE_U8;
    format.channels = 3;
    format.rate = 1234;
    QCOMPARE(readWave(location, samples, format), problem);
    QCOMPARE(samples, QByteArray("before"));
    QCOMPARE(int(format.sample), int(PA_SAMPLE_U8));
    QCOMPARE(format.channels, 3);
    QCOMPARE(format.rate, 1234);
}

void TestWavReader::refusesMissingAndUnreadableFiles() {
    QTemporaryDir dir;
    QByteArray samples;
    WaveFormat format;
    QCOMPARE(readWave(dir.filePath(QStringLiteral("missing.wav")), samples, format),
             QStringLiteral("the file cannot be read (No such file or directory)"));

    if (::geteuid() == 0)
        QSKIP("root reads files whatever their permissions");
    const QString location = dir.filePath(QStringLiteral("locked.wav"));
    QVERIFY(QFile::copy(shippedSound, location));
    QVERIFY(QFile::setPermissions(location, QFileDevice::WriteOwner));
    QCOMPARE(readWave(location, samples, format),
             QStringLiteral("the file cannot be read (Permission denied)"));
}

QTEST_GUILESS_MAIN(TestWavReader)
#include "test_wav_reader.moc"

/*
 * Loads a PCM WAV file into memory as raw sample bytes plus the format needed to play them.
 * readWave opens the file and has inspectWave walk the chunk headers, which yields either a
 * problem text or the place and length of the samples. Only then does it seek there and read them
 * in one go. An empty returned string means success, and on failure the caller's samples and
 * format keep their old values.
 */
#include "reactions/WavReader.h"

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <utility>

namespace {

// WAVE_FORMAT_PCM: plain integer samples, which go to the audio output as they are.
constexpr quint16 pcmFormat = 1;

struct Wave {
    WaveFormat format;
    qint64 dataOffset = 0;
    qint64 dataLength = 0; // whole frames only
};

// What keeps `file` from being a complete PCM WAV file that can be played, in plain words;
// empty if nothing does, and then `wave` describes it. Reads only the chunk headers.
QString inspectWave(QIODevice& file, Wave& wave) {
    const qint64 size = file.size();
    if (size == 0)
        return QStringLiteral("the file is empty");
    const QByteArray riff = file.read(12);
    if (riff.size() < 12 || !riff.startsWith("RIFF"))
        return QStringLiteral("the file is not a RIFF/WAVE file");
    if (riff.mid(8, 4) != "WAVE")
        return QStringLiteral("the file is a RIFF file but not a WAVE file");

    int frameBytes = 0;
    qint64 pos = 12;
    // A chunk header takes 8 bytes, so fewer than 8 left over at the end of the file are ignored.
    while (pos + 8 <= size) {
        if (!file.seek(pos))
            return QStringLiteral("the file cannot be read");
        const QByteArray header = file.read(8);
        if (header.size() < 8)
            return QStringLiteral("the file cannot be read");
        const QByteArray id = header.left(4);
        // Widened from 32 to 64 bits, so that adding a huge declared length to an offset cannot
        // overflow before it is compared with the file size.
        const qint64 length = qFromLittleEndian<quint32>(header.constData() + 4);
        const qint64 body = pos + 8;

        if (id == "fmt ") {
            if (length < 16 || body + length > size)
                return QStringLiteral("the format description is cut short");
            const QByteArray fmt = file.read(16);
            if (fmt.size() < 16)
                return QStringLiteral("the file cannot be read");
            // The frame size stored at offset 12 is not read; it is worked out below from channels
            // and bits. Format bytes past the first 16 are skipped, since the next chunk's
            // position comes from the declared length.
            const auto format = qFromLittleEndian<quint16>(fmt.constData());
            const auto channels = qFromLittleEndian<quint16>(fmt.constData() + 2);
            const auto rate = qFromLittleEndian<quint32>(fmt.constData() + 4);
            const auto bits = qFromLittleEndian<quint16>(fmt.constData() + 14);
            if (format != pcmFormat)
                return QStringLiteral("the audio is not in PCM format (format code %1)")
                    .arg(format);
            if (channels == 0 || rate == 0)
                return QStringLiteral("the format description names no channels or no rate");
            switch (bits) {
            case 8:
                wave.format.sample = PA_SAMPLE_U8;
                break;
            case 16:
                wave.format.sample = PA_SAMPLE_S16LE;
                break;
            case 32:
                wave.format.sample = PA_SAMPLE_S32LE;
                break;
            default:
                return QStringLiteral("%1-bit samples are not supported").arg(bits);
            }
            // Must come before the rate is narrowed to int below.
            if (channels > PA_CHANNELS_MAX || rate > PA_RATE_MAX)
                return QStringLiteral("the audio has more channels or a higher rate than can be "
                                      "played");
            wave.format.channels = channels;
            wave.format.rate = int(rate);
            // 16-bit stereo gives 2 * 16 / 8 = 4 bytes. The checks above keep this above zero, so
            // zero can stand for "no format seen yet".
            frameBytes = channels * bits / 8;
        } else if (id == "data") {
            if (frameBytes == 0)
                return QStringLiteral("the audio data comes before its format description");
            if (body + length > size)
                return QStringLiteral("the audio data is cut short");
            wave.dataOffset = body;
            // With 4-byte frames, a length of 10 becomes 8, and a length of 3 becomes 0, which is
            // reported as no audio.
            wave.dataLength = length - length % frameBytes;
            if (wave.dataLength == 0)
                return QStringLiteral("the file holds no audio data");
            return {};
        }
        // Chunks are padded to an even length.
        pos = body + length + (length & 1);
    }
    if (frameBytes == 0)
        return QStringLiteral("the file has no format description");
    return QStringLiteral("the file holds no audio data");
}

} // namespace

QString readWave(const QString& location, QByteArray& samples, WaveFormat& format) {
    QFile file(location);
    Wave wave;
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
    if (QString problem = inspectWave(file, wave); !problem.isEmpty())
        return problem;
    if (!file.seek(wave.dataOffset))
        return QStringLiteral("the file cannot be read");
    QByteArray data = file.read(wave.dataLength);
    // A short read is a failure too, so a partly read sound is not handed on.
    if (data.size() != wave.dataLength)
        return QStringLiteral("the file cannot be read (%1)").arg(file.errorString());
    samples = std::move(data);
    format = wave.format;
    return {};
}

#include "reactions/SoundPlayer.h"
#include "support/BrokenSounds.h"
#include "support/PulseAudioServer.h"
#include "support/StdoutCapture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

using namespace std::chrono_literals;

namespace {

const QString shippedSound = QStringLiteral(":/08-fastest_player.wav");
// The shipped sound's rate is the recordings' rate, so they line up sample for sample.
constexpr int rate = PulseAudioServer::rate;

// Started before the application object, so that Qt's audio connects to it.
std::unique_ptr<PulseAudioServer> pulse;

QByteArray shippedBytes() {
    QFile file(shippedSound);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::vector<qint16> shippedSamples() {
    const QByteArray bytes = shippedBytes().mid(44); // sox writes the canonical 44-byte header
    std::vector<qint16> samples(size_t(bytes.size() / 2));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
    return samples;
}

double correlation(std::span<const qint16> a, std::span<const qint16> b) {
    double dot = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa > 0 && bb > 0 ? dot / std::sqrt(aa * bb) : 0;
}

// What a recording holds of the sound. Copies are found by the stretch around the entry of the
// second note, which occurs once per copy; a copy counts as whole if everything after its first
// milliseconds (which the monitor may lose) matches the sound. Matching is by normalised
// correlation, which tolerates resampling and level but not a second sound mixed in, a gap or
// a cut.
struct Heard {
    int starts = 0;
    int wholeCopies = 0;
};

Heard listen(const std::vector<qint16>& recording, const std::vector<qint16>& sound) {
    const size_t ms = rate / 1000;
    const size_t markAt = 70 * ms, markLength = 50 * ms, skipped = 30 * ms;
    const std::span mark(sound.data() + markAt, markLength);
    const std::span rest(sound.data() + skipped, sound.size() - skipped);
    const std::span heard(recording);
    const auto markMatch = [&](size_t at) {
        return at + markLength <= heard.size() ? correlation(heard.subspan(at, markLength), mark)
                                               : 0.0;
    };
    Heard result;
    // A coarse scan finds where a mark begins to match; the match then rises to its peak, the
    // copy's exact place, which can lie a few dozen samples further on (how far depends on how
    // slowly the mark's own correlation falls off). Judged off its peak, a whole copy can score
    // below 0.9.
    constexpr size_t step = 3, peakSearch = 64;
    for (size_t at = markAt; at + markLength <= heard.size(); at += step) {
        if (markMatch(at) < 0.5)
            continue;
        size_t best = at;
        for (size_t near = at + 1; near <= at + peakSearch; ++near)
            if (markMatch(near) > markMatch(best))
                best = near;
        if (markMatch(best) < 0.9)
            continue;
        ++result.starts;
        const size_t copy = best - markAt;
        if (copy + sound.size() <= heard.size() &&
            correlation(heard.subspan(copy + skipped, rest.size()), rest) > 0.9)
            ++result.wholeCopies;
        at = best + markLength; // past this copy's mark
    }
    return result;
}

} // namespace

class TestSound : public QObject {
    Q_OBJECT
public:
    static void initMain() { pulse = std::make_unique<PulseAudioServer>(); }

private slots:
    void rejectsMissingAndBrokenFiles_data();
    void rejectsMissingAndBrokenFiles();
    void loadsAPlayableFileSilently_data();
    void loadsAPlayableFileSilently();
    void playIsHeardAndNothingElse();
    void pressDuringPlaybackRestartsTheSound();
    void playerGoesAwayInAnyState_data();
    void playerGoesAwayInAnyState();
    void losingTheAudioServerIsReportedOnce(); // last: it stops the server
};

void TestSound::rejectsMissingAndBrokenFiles_data() {
    addBrokenSoundRows();
}

void TestSound::rejectsMissingAndBrokenFiles() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("08-fastest_player.wav"));
    QByteArray line;
    bool rootReadsIt = false;
    QVERIFY(placeBrokenSound(path, line, rootReadsIt));
    if (rootReadsIt)
        QSKIP("root reads files whatever their permissions");
    StdoutCapture capture;
    const auto player = SoundPlayer::create(path);
    const QByteArray out = capture.finish();
    QVERIFY(!player);
    QCOMPARE(out, line + '\n');
}

void TestSound::loadsAPlayableFileSilently_data() {
    QTest::addColumn<bool>("asResource");
    QTest::newRow("shipped resource") << true;
    QTest::newRow("local file") << false;
}

void TestSound::loadsAPlayableFileSilently() {
    QFETCH(bool, asResource);
    QTemporaryDir dir;
    QString location = shippedSound;
    if (!asResource) {
        location = dir.filePath(QStringLiteral("chime.wav"));
        QVERIFY(QFile::copy(shippedSound, location));
    }
    StdoutCapture capture;
    const auto player = SoundPlayer::create(location);
    QCOMPARE(capture.finish(), QByteArray());
    QVERIFY(player);
}

void TestSound::playIsHeardAndNothingElse() {
    if (!pulse->isRunning())
        QSKIP(qPrintable(pulse->failure()));
    const auto player = SoundPlayer::create(shippedSound);
    QVERIFY(player);
    const auto sound = shippedSamples();

    const auto quiet = pulse->record(300ms);
    QVERIFY2(quiet.size() > rate / 10, "the recording did not run");
    QCOMPARE_LT(PulseAudioServer::rms(quiet), 1.0);

    // Many plays, each after the last one ended: every one must still come out whole (with Qt
    // 6.4's own stream buffer handling the sound broke up from the sixth play on).
    for (int round = 0; round < 8; ++round) {
        const auto heard = pulse->record(750ms, [&] { player->play(); });
        QVERIFY2(heard.size() > rate / 4, "the recording did not run");
        QCOMPARE_GT(PulseAudioServer::rms(heard), 300.0);
        const Heard h = listen(heard, sound);
        QCOMPARE(h.starts, 1);
        QCOMPARE(h.wholeCopies, 1);
    }
}

void TestSound::pressDuringPlaybackRestartsTheSound() {
    if (!pulse->isRunning())
        QSKIP(qPrintable(pulse->failure()));
    const auto player = SoundPlayer::create(shippedSound);
    QVERIFY(player);
    const auto sound = shippedSamples();

    // Back to back, as when both buttons are pressed at once: one sound, whole.
    const auto bothAtOnce = [&] {
        player->play();
        player->play();
    };
    const Heard together = listen(pulse->record(900ms, bothAtOnce), sound);
    QCOMPARE(together.starts, 1);
    QCOMPARE(together.wholeCopies, 1);

    // The second press while the first sound plays: the sound starts again from its beginning,
    // and the first one is cut off, not finished alongside or afterwards.
    qint64 between = 0;
    const auto secondDuringFirst = [&] {
        QElapsedTimer clock;
        player->play();
        clock.start();
        QTest::qWait(150);
        between = clock.elapsed();
        player->play();
    };
    const Heard twice = listen(pulse->record(1000ms, secondDuringFirst), sound);
    if (between > 400)
        QSKIP("the second play came too late to land inside the first sound");
    QCOMPARE(twice.starts, 2);
    QCOMPARE(twice.wholeCopies, 1);
}

void TestSound::playerGoesAwayInAnyState_data() {
    QTest::addColumn<int>("playedMsAgo"); // -1: never played
    QTest::newRow("never played") << -1;
    QTest::newRow("just started") << 0;
    QTest::newRow("mid-sound") << 150;
    QTest::newRow("finished, stream released") << 1000;
}

// The window closes whenever the host likes; the player must go quietly in every state.
void TestSound::playerGoesAwayInAnyState() {
    QFETCH(int, playedMsAgo);
    if (!pulse->isRunning())
        QSKIP(qPrintable(pulse->failure()));
    for (int round = 0; round < 3; ++round) {
        auto player = SoundPlayer::create(shippedSound);
        QVERIFY(player);
        if (playedMsAgo >= 0) {
            player->play();
            QTest::qWait(playedMsAgo);
        }
        player.reset();
    }
    // Still heard afterwards: nothing was left broken.
    const auto player = SoundPlayer::create(shippedSound);
    const auto heard = pulse->record(750ms, [&] { player->play(); });
    QCOMPARE_GT(PulseAudioServer::rms(heard), 300.0);
}

void TestSound::losingTheAudioServerIsReportedOnce() {
    if (!pulse->isRunning())
        QSKIP(qPrintable(pulse->failure()));
    // Reported on the sound thread, hence the lock.
    std::mutex lock;
    QStringList reports;
    const auto reported = [&] {
        const std::lock_guard guard(lock);
        return reports;
    };
    const auto player = SoundPlayer::create(shippedSound, [&](const QString& problem) {
        const std::lock_guard guard(lock);
        reports << problem;
    });
    QVERIFY(player);
    QCOMPARE_GT(PulseAudioServer::rms(pulse->record(600ms, [&] { player->play(); })), 300.0);
    QCOMPARE(reported(), QStringList()); // nothing wrong while it plays
    // The stream may still be open and fail the moment the server goes.
    StdoutCapture capture;
    pulse.reset();

    for (int press = 0; press < 3; ++press) {
        player->play();
        QTest::qWait(200);
    }
    // Told once to whoever shows it in the window, after its line is out.
    QTRY_COMPARE(reported().size(), 1);
    // Qt's own warnings reach stdout too, through QtTest's message handler; only ours count.
    const QList<QByteArray> lines = capture.finish().split('\n');
    QList<QByteArray> ours;
    for (const QByteArray& line : lines)
        if (line.startsWith("Failed to load sound: "))
            ours << line;
    QCOMPARE(ours.size(), 1);
    QCOMPARE("Failed to load sound: " + reported().first().toUtf8(), ours.first());
}

QTEST_GUILESS_MAIN(TestSound)
#include "test_sound.moc"

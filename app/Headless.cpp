#include "app/Headless.h"

#include "app/CommandLine.h"
#include "app/LineWriter.h"
#include "app/OutsideCommands.h"
#include "app/QuitSignals.h"
#include "base/OutsideText.h"
#include "manager/SerialPortManager.h"
#include "manager/Settings.h"
#include "reactions/ServerNotifier.h"
#include "reactions/UrlPrefix.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

// How long the end waits for standard output to take the last lines; a blocked one does not
// hold the quit.
constexpr std::chrono::milliseconds lastLinesGrace(500);

// Where the presses go and whether they are heard: said at the start, as there is no window to
// show it. A prefix that cannot be used has been flagged by applyStartChoices() already.
QStringList startLines(const StartChoices& choices, const SerialPortManager& manager) {
    QStringList lines;
    if (!manager.makeApiRequest())
        lines << (choices.makeApiRequest
                      ? QStringLiteral("Not reporting presses: requests are off for this run "
                                       "(--no-api)")
                      : QStringLiteral("Not reporting presses: requests are off in the settings "
                                       "(--api turns them on for a run)"));
    else if (const UrlPrefixCheck check = checkUrlPrefix(manager.urlPrefix());
             check.problem.isEmpty())
        lines << QStringLiteral("Reporting presses to ") +
                     plainText(ServerNotifier::notificationUrl(check.prefix, QString()));
    if (!manager.playSoundLocally())
        lines << (choices.playSound
                      ? QStringLiteral("Not playing the sound: it is off for this run "
                                       "(--no-sound)")
                      : QStringLiteral("Not playing the sound: it is off in the settings "
                                       "(--sound plays it for a run)"));
    else
        lines << QStringLiteral("Playing the sound for each press");
    return lines;
}

// One line of output: the local time of day to the millisecond, the text as plain text.
QByteArray timedLine(const QDateTime& at, const QString& text) {
    return (at.toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz")) + u' ' + plainText(text))
               .toUtf8() +
           '\n';
}

// The log's lines as standard output shows them, gathered on the main thread and handed to the
// writer once a turn of the event loop, as cheaply as the window shows them: the local time is
// worked out once a second (which also sees a change of the time zone within a second), not for
// every line, and the lines are made in a buffer that is kept.
class LogOutput : public QObject {
public:
    explicit LogOutput(LineWriter& writer) : m_writer(writer) {
        m_turn.setSingleShot(true);
        m_turn.setInterval(0);
        QObject::connect(&m_turn, &QTimer::timeout, this, &LogOutput::flush);
    }

    void add(const QDateTime& at, const QString& text) {
        const qint64 ms = at.toMSecsSinceEpoch();
        const qint64 second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
        if (second != m_second || m_time.isEmpty()) {
            m_second = second;
            m_time = QDateTime::fromSecsSinceEpoch(second, Qt::UTC)
                         .toLocalTime()
                         .toString(QStringLiteral("HH:mm:ss."))
                         .toLatin1();
        }
        const int milliseconds = int(ms - second * 1000);
        m_lines += m_time;
        m_lines += char('0' + milliseconds / 100);
        m_lines += char('0' + milliseconds / 10 % 10);
        m_lines += char('0' + milliseconds % 10);
        m_lines += ' ';
        appendPlain(text);
        m_lines += '\n';
        if (m_count++ == 0)
            m_turn.start();
    }

    // What has been gathered goes to the writer now.
    void flush() {
        m_turn.stop();
        if (m_count == 0)
            return;
        m_writer.write(m_lines, m_count);
        m_lines.resize(0); // its capacity kept
        m_count = 0;
    }

private:
    // `text` as plain text in UTF-8. Most lines are printable ASCII, which is all that is looked
    // at then; any other line goes through plainText() and a conversion of its own.
    void appendPlain(const QString& text) {
        const qsizetype at = m_lines.size();
        m_lines.resize(at + text.size());
        char* out = m_lines.data() + at;
        for (const QChar c : text) {
            const char16_t u = c.unicode();
            if (u < 0x20 || u >= 0x7f) {
                m_lines.resize(at);
                m_lines += plainText(text).toUtf8();
                return;
            }
            *out++ = char(u);
        }
    }

    LineWriter& m_writer;
    QTimer m_turn;
    qint64 m_second = 0;
    QByteArray m_time; // "HH:mm:ss." of m_second
    QByteArray m_lines;
    quint64 m_count = 0; // lines in m_lines
};

} // namespace

int runHeadless(const StartChoices& choices, const QString& configDir, const QString& recordDir,
                CommandChannel* channel) {
    // Made before the manager, which it outlives, so that a run that cannot start has
    // touched neither the audio system nor anything else.
    Settings settings(configDir);
    const QString box = startBox(choices, &settings);
    if (box.isEmpty()) {
        // Perhaps why none is remembered.
        if (!settings.readProblem().isEmpty())
            std::fputs(qPrintable(QStringLiteral("tapwarden: ") + settings.readProblem() + u'\n'),
                       stderr);
        std::fputs("tapwarden: --headless needs a box: none is remembered, so give --port PATH. "
                   "Try 'tapwarden --help'.\n",
                   stderr);
        return 2;
    }

    // A reader of standard output that has gone away loses the lines, not the run.
    std::signal(SIGPIPE, SIG_IGN);
    // Shared with the sound's messages: a sound thread left running by an audio server that
    // hangs may still say something after this run has ended.
    const auto writer = std::make_shared<LineWriter>(STDOUT_FILENO, [](quint64 count) {
        return timedLine(
            QDateTime::currentDateTimeUtc(),
            QStringLiteral("%1 lines not printed: standard output was blocked").arg(count));
    });
    LineWriter& out = *writer;
    // A save that fails is said on standard error too, which may be as blocked as the output.
    const auto errors = std::make_shared<LineWriter>(STDERR_FILENO, [](quint64 count) {
        return "tapwarden: " + QByteArray::number(count) +
               " lines not printed: standard error was blocked\n";
    });
    settings.setStandardError([errors](const QString& line) {
        errors->write("tapwarden: " + plainText(line).toUtf8() + '\n');
    });
    QuitSignals quitSignals;

    SerialPortManager::Options options;
    options.pressRecordDirectory = recordDir;
    options.soundMessages = [writer](const QString& line) {
        writer->write(timedLine(QDateTime::currentDateTimeUtc(), line));
    };
    SerialPortManager manager(options);
    LogOutput lines(out);
    QObject::connect(&manager, &SerialPortManager::logEntryAppended, &lines, [&] {
        const LogEntry& entry = manager.logEntries().back();
        lines.add(entry.timestamp, entry.message);
    });
    settings.restoreInto(manager);
    applyStartChoices(choices, manager, &settings);
    for (const QString& line : startLines(choices, manager))
        manager.appendLog(line, LogEntryType::info);
    if (channel && channel->problem().isEmpty())
        takeOutsideCommands(*channel, manager, nullptr);
    else if (channel)
        manager.appendLog(QStringLiteral("Commands from outside (--next-question) are off: ") +
                              channel->problem(),
                          LogEntryType::error);

    bool stopping = false;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, &manager, [&] {
        if (stopping)
            return;
        stopping = true;
        manager.disconnect();
        QCoreApplication::exit(0);
    });

    // A remembered box is found by what it is, wherever it is now; one named on the command
    // line, or one without an identity, by its path. Until it opens, it is waited for.
    manager.connectOrWait(choices.port ? QString() : settings.rememberedBoxIdentity(), box);

    const int status = QCoreApplication::exec();
    if (channel)
        channel->stopServing();
    // The presses still out cancelled and recorded, and what the record could not take said,
    // while the output still takes lines.
    manager.finish();
    lines.flush();
    settings.flush(); // what fails is said while the writers still take it
    out.flush(lastLinesGrace);
    errors->flush(lastLinesGrace);
    return status;
}

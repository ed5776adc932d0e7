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
    QObject::connect(&manager, &SerialPortManager::logEntryAppended, &manager, [&] {
        const LogEntry& entry = manager.logEntries().back();
        out.write(timedLine(entry.timestamp, entry.message));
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
    settings.flush(); // what fails is said while the writers still take it
    out.flush(lastLinesGrace);
    errors->flush(lastLinesGrace);
    return status;
}

/*
 * Passes commands between two processes of one user through CommandChannel. The sending side waits
 * on nothing but the reply: it turns its status and text into a console line where there is
 * something to say, and into the process's exit status. The running side wires the channel's
 * signals to the manager and the window, and only then starts serving.
 */
#include "app/OutsideCommands.h"

#include "manager/SerialPortManager.h"

#include <QPointer>
#include <QWidget>

#include <cstdio>

namespace {

void say(std::FILE* stream, const QString& line) {
    // The temporary byte array lives until the end of this statement, so the pointer from
    // constData() stays valid for the whole of fputs.
    std::fputs((line + u'\n').toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

int sendOutsideCommand(const QByteArray& command, const QString& folder) {
    using Status = CommandChannel::Reply::Status;
    const CommandChannel::Reply reply = CommandChannel::send(command, folder);
    switch (reply.status) {
    case Status::delivered:
        return 0;
    case Status::noneRuns:
        say(stderr, QStringLiteral("tapwarden: no Tapwarden is running for this user to take "
                                   "the command; start it first (the window, or --headless)."));
        break;
    case Status::refused:
        say(stderr,
            QStringLiteral("tapwarden: the running Tapwarden refused the command: ") + reply.text);
        break;
    case Status::failed:
        say(stderr,
            QStringLiteral("tapwarden: the command could not be handed over: ") + reply.text);
        break;
    }
    // Every status but delivered ends here, after its message.
    return 1;
}

int startFoundOneRunning(CommandChannel::Kind kind, bool hasChoices, const QString& folder) {
    using Status = CommandChannel::Reply::Status;
    // A headless start returns before anything is sent, so the running window is not brought
    // forward for it.
    if (kind == CommandChannel::Kind::headless) {
        say(stderr, QStringLiteral("tapwarden: Tapwarden is already running for this user; only "
                                   "one reads the box at a time. Stop it first, or drive it "
                                   "with --next-question and --question N."));
        return 1;
    }
    const CommandChannel::Reply reply = CommandChannel::send("show", folder);
    // Delivery alone does not prove that there is a window: the reply's text must be "window". A
    // delivered reply with any other text is reported below as a headless run, with status 1.
    if (reply.status == Status::delivered && reply.text == QLatin1String("window")) {
        say(stdout, hasChoices ? QStringLiteral("Tapwarden is already running: its window is "
                                                "brought forward; the options given were not "
                                                "used.")
                               : QStringLiteral("Tapwarden is already running: its window is "
                                                "brought forward."));
        return 0;
    }
    if (reply.status == Status::delivered) {
        say(stderr, QStringLiteral("tapwarden: Tapwarden is already running without a window "
                                   "(--headless), and reads the box; stop it to open the window, "
                                   "or drive it with --next-question and --question N."));
        return 1;
    }
    // Both values go into one arg() call, so a "%2" within the folder's path is not taken for a
    // placeholder.
    say(stderr, QStringLiteral("tapwarden: another Tapwarden of this user holds %1 but did not "
                               "take the window's start: %2")
                    .arg(folder, reply.text));
    return 1;
}

void takeOutsideCommands(CommandChannel& channel, SerialPortManager& manager, QWidget* window) {
    SerialPortManager* m = &manager;
    QObject::connect(&channel, &CommandChannel::nextQuestionAsked, m,
                     &SerialPortManager::nextQuestion);
    QObject::connect(&channel, &CommandChannel::questionAsked, m, &SerialPortManager::setQuestion);
    QObject::connect(&channel, &CommandChannel::refused, m, [m](const QString& command) {
        m->appendLog(QStringLiteral("Refused a command from outside: '%1'").arg(command),
                     LogEntryType::error);
    });
    // The guarded pointer turns null when the widget is destroyed, while the raw one keeps its
    // first value. The handler needs both: a null `window` means a headless run, which logs the
    // request; a null `shown` alone means the window has gone, and nothing is done.
    const QPointer<QWidget> shown = window;
    QObject::connect(&channel, &CommandChannel::showAsked, m, [m, shown, window] {
        if (!window) {
            m->appendLog(QStringLiteral("Tapwarden was started again: this one runs without a "
                                        "window, and goes on"),
                         LogEntryType::info);
            return;
        }
        if (!shown)
            return;
        // Out of the taskbar, on top, and given the keyboard, where the desktop allows it.
        shown->setWindowState((shown->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
        shown->show();
        shown->raise();
        shown->activateWindow();
    });
    // Comes last, so that the handlers are connected before commands are served.
    channel.serve();
}

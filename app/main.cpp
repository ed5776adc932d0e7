#include "app/CommandLine.h"
#include "app/ContentView.h"
#include "app/Headless.h"
#include "app/OutsideCommands.h"
#include "app/QuitSignals.h"
#include "app/TapwardenApp.h"
#include "manager/CommandChannel.h"
#include "manager/PressRecord.h"
#include "manager/Settings.h"

#include <QApplication>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fcntl.h>

namespace {

void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

// Qt's messages while the window system is being reached: kept back, and passed on once it
// has been; if it cannot be, Qt gives up with advice meant for its own developers, and one line
// that says what to do takes its place.
QtMessageHandler previousHandler = nullptr;
struct HeldMessage {
    QtMsgType type;
    QString category;
    QString text;
};
std::unique_ptr<QList<HeldMessage>> heldMessages;

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        std::fputs("tapwarden: there is no display to open the window on; "
                   "run 'tapwarden --headless' to go without one.\n",
                   stderr);
        std::fflush(nullptr);
        std::_Exit(1);
    }
    heldMessages->append({type, QString::fromUtf8(context.category), text});
}

std::unique_ptr<QApplication> openWindowSystem(int& argc, char** argv) {
    heldMessages = std::make_unique<QList<HeldMessage>>();
    previousHandler = qInstallMessageHandler(holdMessage);
    auto application = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage& message : *heldMessages) {
        const QByteArray category = message.category.toUtf8();
        const QMessageLogContext context(nullptr, 0, nullptr, category.constData());
        if (previousHandler)
            previousHandler(message.type, context, message.text);
        else
            qt_message_output(message.type, context, message.text);
    }
    heldMessages.reset();
    return application;
}

// A descriptor of 0, 1 or 2 left closed by whoever started the program would go to the next file
// opened (the signal pipe, a device), and a line meant for standard error would land in it.
void openStandardFiles() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number: this one, as those below it are open.
            [[maybe_unused]] const int opened = ::open("/dev/null", O_RDWR);
        }
}

} // namespace

int main(int argc, char* argv[]) {
    openStandardFiles(); // before anything else opens a file
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Read before any application object exists: only the window needs a display.
    const CommandLine commandLine = CommandLine::parse(arguments);

    switch (commandLine.action) {
    case CommandLine::Action::error:
        print(stderr, QStringLiteral("tapwarden: ") + commandLine.error +
                          QStringLiteral(" Try 'tapwarden --help'.\n"));
        return 2;
    case CommandLine::Action::help:
        print(stdout, CommandLine::helpText());
        return 0;
    case CommandLine::Action::version:
        print(stdout, CommandLine::versionText());
        return 0;
    case CommandLine::Action::listPorts:
        print(stdout, listPortsText());
        return 0;
    case CommandLine::Action::sendCommand:
        return sendOutsideCommand(commandLine.command, CommandChannel::defaultFolder());
    case CommandLine::Action::headless: {
        // One Tapwarden a user: a second start touches nothing, the box least of all.
        CommandChannel channel(CommandChannel::Kind::headless);
        if (channel.claim() == CommandChannel::Claim::otherRuns)
            return startFoundOneRunning(CommandChannel::Kind::headless, commandLine.hasChoices,
                                        channel.folder());
        QCoreApplication application(argc, argv);
        return TapwardenApp::exitStatus(runHeadless(commandLine.choices,
                                                    Settings::defaultConfigDir(),
                                                    PressRecord::defaultDirectory(), &channel));
    }
    case CommandLine::Action::window:
        break;
    }

    CommandChannel channel(CommandChannel::Kind::window);
    if (channel.claim() == CommandChannel::Claim::otherRuns)
        return startFoundOneRunning(CommandChannel::Kind::window, commandLine.hasChoices,
                                    channel.folder());
    {
        const std::unique_ptr<QApplication> application = openWindowSystem(argc, argv);
        // As Ctrl+Q: every event loop ends (a dialog's too), then the window goes, and with it
        // its manager, which cancels and records the presses still out.
        QuitSignals quitSignals;
        QObject::connect(&quitSignals, &QuitSignals::quitRequested, application.get(),
                         [] { QCoreApplication::exit(0); });
        TapwardenApp tapwarden;
        ContentView* window = tapwarden.openWindow(
            {Settings::defaultConfigDir(), commandLine.choices, PressRecord::defaultDirectory()});
        if (channel.problem().isEmpty())
            takeOutsideCommands(channel, window->manager(), window);
        else
            window->manager().appendLog(
                QStringLiteral("Commands from outside (--next-question) are off: ") +
                    channel.problem(),
                LogEntryType::error);
        application->exec();
        channel.stopServing();
    }
    return TapwardenApp::exitStatus(0);
}

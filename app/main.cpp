#include "app/CommandLine.h"
#include "app/Headless.h"
#include "app/TapwardenApp.h"
#include "manager/PressRecord.h"
#include "manager/Settings.h"

#include <QApplication>

#include <cstdio>

namespace {

void print(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

} // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    // Read before any application object exists: only the window needs a display.
    const CommandLine commandLine = CommandLine::parse(arguments);

    switch (commandLine.action) {
    case CommandLine::Action::error:
        print(stderr, QStringLiteral("tapwarden: ") + commandLine.error + '\n');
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
    case CommandLine::Action::headless: {
        QCoreApplication application(argc, argv);
        return runHeadless(commandLine.choices, Settings::defaultConfigDir(),
                           PressRecord::defaultDirectory());
    }
    case CommandLine::Action::window:
        break;
    }

    {
        QApplication application(argc, argv);
        TapwardenApp tapwarden;
        tapwarden.openWindow(
            {Settings::defaultConfigDir(), commandLine.choices, PressRecord::defaultDirectory()});
        application.exec();
    }
    return TapwardenApp::exitStatus(0);
}

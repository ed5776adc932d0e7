#include "app/Headless.h"

#include "app/CommandLine.h"
#include "manager/OutsideText.h"
#include "manager/SerialPortManager.h"
#include "manager/Settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <cstdio>

#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// SIGINT and SIGTERM as a descriptor that becomes readable when one arrives. They are blocked
// first, and every thread started afterwards inherits that, so no blocking call anywhere is cut
// short by them. Call before any thread starts.
int stopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    return ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
}

void printEntry(const LogEntry& entry) {
    const QByteArray line =
        (entry.timestamp.toLocalTime().toString(QStringLiteral("HH:mm:ss.zzz")) + ' ' +
         plainText(entry.message))
            .toUtf8() +
        '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Per line, so that a pipe or the journal gets each line as it happens.
    std::fflush(stdout);
}

// Whether the device node is there and this user may open it. udev sets the group and mode
// just after the node appears, so an open tried on sight alone can fail for nothing.
bool mayOpen(const QString& path) {
    return ::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0;
}

} // namespace

int runHeadless(const StartChoices& choices, const QString& configDir, const QString& recordDir) {
    // Made before the manager, which it outlives, so that a run that cannot start has
    // touched neither the audio system nor anything else.
    Settings settings(configDir);
    const QString box = startBox(choices, &settings);
    if (box.isEmpty()) {
        std::fputs("tapwarden: --headless needs a box: none is remembered, so give --port PATH.\n",
                   stderr);
        return 2;
    }

    const int stopFd = stopSignals();
    SerialPortManager::Options options;
    options.pressRecordDirectory = recordDir;
    SerialPortManager manager(options);
    QObject::connect(&manager, &SerialPortManager::logEntryAppended, &manager,
                     [&manager] { printEntry(manager.logEntries().back()); });
    settings.restoreInto(manager);
    applyStartChoices(choices, manager, &settings);

    // A remembered box is found by what it is, wherever it is now; one named on the command
    // line, or one without an identity, by its path.
    const QString identity = choices.port ? QString() : settings.rememberedBoxIdentity();
    const auto whereIsTheBox = [&]() -> QString {
        if (identity.isEmpty())
            return box;
        for (const PortInfo& info : manager.availablePortInfos())
            if (info.identity == identity)
                return info.path;
        return {}; // whatever has its old path now is another device
    };

    // Without the box at start, it is looked for at the reconnect pace and connected to once
    // it can be opened; after that the manager's own reconnection takes over.
    QTimer waitForBox;
    waitForBox.setInterval(std::chrono::milliseconds(500));
    bool couldOpen = false;
    QObject::connect(&waitForBox, &QTimer::timeout, &manager, [&] {
        const QString target = whereIsTheBox();
        const bool canOpen = !target.isEmpty() && mayOpen(target);
        if (canOpen && !couldOpen) {
            manager.setSelectedPort(target);
            manager.connect();
            if (manager.isConnected())
                waitForBox.stop();
        }
        couldOpen = canOpen;
    });

    QSocketNotifier stopNotifier(stopFd, QSocketNotifier::Read);
    bool stopping = false;
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &manager, [&] {
        signalfd_siginfo info;
        while (::read(stopFd, &info, sizeof info) > 0) {
        }
        if (stopping)
            return;
        stopping = true;
        waitForBox.stop();
        manager.disconnect();
        QCoreApplication::exit(0);
    });

    manager.refreshPorts();
    if (const QString target = whereIsTheBox(); !target.isEmpty()) {
        manager.setSelectedPort(target); // even if the discovery does not list it
        manager.connect();
    }
    if (!manager.isConnected()) {
        const QString target = whereIsTheBox();
        couldOpen = !target.isEmpty() && mayOpen(target);
        manager.appendLog(QStringLiteral("Waiting for ") + box, LogEntryType::info);
        waitForBox.start();
    }

    const int status = QCoreApplication::exec();
    stopNotifier.setEnabled(false);
    ::close(stopFd);
    return status;
}

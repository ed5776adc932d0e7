// The manager's connection: connecting, the read loop of each connection, losing the box and
// waiting for it to come back.

#include "manager/SerialPortManager.h"

#include "manager/PressPath.h"
#include "manager/ReadHandler.h"
#include "reactions/ServerNotifier.h"
#include "serial/BoxLocation.h"
#include "serial/PortOpening.h"
#include "serial/ReadLoop.h"

#include <cerrno>

// The identity of the device really open on `fd`, looked up afresh by its device number, so
// that neither a list from before another device took the path nor a path that is a link (such
// as one under /dev/serial/by-id) can mislead. By path only where sysfs gives no number.
QString SerialPortManager::identityOfOpenPort(int fd, const QString& path) const {
    if (m_options.portSource)
        return {};
    const QString number = opening::deviceNumber(fd);
    for (const PortInfo& info : listPorts()) {
        if (info.deviceNumber.isEmpty() ? info.path == path : info.deviceNumber == number)
            return info.identity;
    }
    return {};
}

void SerialPortManager::connect() {
    // One descriptor and one read loop at a time.
    if (m_isConnected)
        return;
    const QString port = selectedPort();
    if (port.isEmpty()) {
        appendLog(QStringLiteral("No port selected"), LogEntryType::error);
        return;
    }
    setLastConnectedPort(port);
    setLastConnectedBaudRate(m_selectedBaudRate);
    m_lastConnectedIsUnlisted = !m_ports.isListed(port);

    int error = 0;
    const int fd = opening::openPort(port, m_selectedBaudRate, &error);
    if (fd < 0) {
        // A reconnect loop still running waits for this box from now on, and does not tell
        // this reason again.
        m_lastConnectedIdentity = m_ports.listedIdentity(port);
        m_reconnectFailure = opening::failureReason(port, error);
        appendLog(QStringLiteral("Failed to open ") + port, LogEntryType::error);
        appendLog(m_reconnectFailure, LogEntryType::error);
        return;
    }
    m_lastConnectedIdentity = identityOfOpenPort(fd, port);
    m_ports.keepSelection();
    m_fileDescriptor = fd;
    if (const QString failure = startReading(port); !failure.isEmpty()) {
        opening::closePort(fd);
        m_fileDescriptor = -1;
        appendLog(QStringLiteral("Failed to open ") + port, LogEntryType::error);
        appendLog(QStringLiteral("The device cannot be read: ") + failure, LogEntryType::error);
        return;
    }
    setIsConnected(true);
    // A reconnect loop still running would open the device a second time at its next attempt.
    m_reconnectTask->stop();
    m_waitingToConnect = false;
    setIsReconnecting(false);
    m_shouldAutoReconnect = true;
    appendLog(QStringLiteral("Connected to ") + port + QStringLiteral(" at ") +
                  QString::number(m_selectedBaudRate) + QStringLiteral(" baud"),
              LogEntryType::info);
}

void SerialPortManager::disconnect() {
    // First, so that a loss report arriving later starts no reconnection.
    m_shouldAutoReconnect = false;
    m_reconnectTask->stop();
    m_waitingToConnect = false;
    setIsReconnecting(false);
    performDisconnect();
    // Presses not yet reported end here, each with its line; what was read before, and the
    // outcomes before theirs, are logged first.
    m_pressPath->notifier->cancelAll();
    takeInbox();
    appendLog(QStringLiteral("Disconnected by user"), LogEntryType::info);
}

void SerialPortManager::performDisconnect() {
    m_keepReading = false;
    if (m_readTask) {
        m_readTask->cancel();
        m_readTask.reset();
    }
    if (m_fileDescriptor >= 0) {
        opening::closePort(m_fileDescriptor);
        m_fileDescriptor = -1;
    }
    setIsConnected(false);
}

QString SerialPortManager::startReading(const QString& port) {
    takeSoundChoice(); // ready for the first press
    auto loop = std::make_shared<ReadLoop>();
    const quint64 generation = m_readGeneration + 1;
    // The loop's presses go nowhere once it has been stopped, even if it is still handing them
    // in: its cancellation tells the notifier.
    auto handler =
        std::make_shared<ReadHandler>(m_pressPath, generation, port, &loop->cancellation());
    if (QString failure = ReadLoop::start(loop, m_fileDescriptor, std::move(handler));
        !failure.isEmpty())
        return failure;
    m_readGeneration = generation;
    m_keepReading = true;
    m_readTask = std::move(loop);
    return {};
}

void SerialPortManager::startReconnecting() {
    setIsReconnecting(true);
    m_reconnectFailure.clear();
    appendLog(QStringLiteral("Auto-reconnect started (every 500ms)..."), LogEntryType::info);
    // First attempt 500 ms from now, not at once; a hot-plug hint may bring it sooner.
    m_reconnectTask->start();
}

ReconnectLoop::Attempt SerialPortManager::tryReconnect(bool quiet) {
    using Attempt = ReconnectLoop::Attempt;
    refreshPorts();
    const std::optional<FoundBox> found = locateBox(
        {m_lastConnectedIdentity, m_lastConnectedPort, m_lastConnectedIsUnlisted}, m_ports.ports());
    if (!found)
        return Attempt::notListed;
    const QString& path = found->path;
    choosePort(path, false);
    setSelectedBaudRate(m_lastConnectedBaudRate);

    int error = 0;
    const int fd = openFoundBox(*found, m_lastConnectedBaudRate, &error);
    if (fd < 0) {
        // Told once when it first occurs or changes; the loop itself stays quiet. A node that
        // changed hands meanwhile is not worth a word: the box is looked for again.
        if (error == 0)
            return Attempt::openFailed;
        const QString reason = opening::failureReason(path, error);
        if (!quiet && reason != m_reconnectFailure) {
            m_reconnectFailure = reason;
            appendLog(QStringLiteral("Failed to open ") + path, LogEntryType::error);
            appendLog(reason, LogEntryType::error);
        }
        // What is there is no terminal, and no moment later makes it one: it is waited for at
        // the pace, as a box that is not there, without a hint's quick retries. It was not
        // opened.
        return error == ENOTTY ? Attempt::notListed : Attempt::openFailed;
    }
    m_fileDescriptor = fd;
    if (!startReading(path).isEmpty()) {
        opening::closePort(fd); // tried again at the next attempt
        m_fileDescriptor = -1;
        return Attempt::openFailed;
    }
    setLastConnectedPort(path);
    setIsConnected(true);
    setIsReconnecting(false);
    if (m_waitingToConnect) {
        m_waitingToConnect = false;
        appendLog(QStringLiteral("Connected to ") + path + QStringLiteral(" at ") +
                      QString::number(m_lastConnectedBaudRate) + QStringLiteral(" baud"),
                  LogEntryType::info);
    } else {
        appendLog(QStringLiteral("Reconnected to ") + path, LogEntryType::info);
    }
    return Attempt::reconnected;
}

void SerialPortManager::connectOrWait(const QString& identity, const QString& path) {
    refreshPorts();
    // A box with an identity is opened wherever it is listed; whatever has its old path now
    // is another device.
    QString target = path;
    if (!identity.isEmpty()) {
        target.clear();
        for (const PortInfo& info : m_ports.ports())
            if (info.identity == identity)
                target = info.path;
    }
    if (!target.isEmpty()) {
        setSelectedPort(target);
        connect();
        if (m_isConnected)
            return;
    }
    // connect() may have taken a listed identity; the box asked for is the one to wait for.
    setLastConnectedPort(path);
    setLastConnectedBaudRate(m_selectedBaudRate);
    m_lastConnectedIdentity = identity;
    m_lastConnectedIsUnlisted = identity.isEmpty() && !m_ports.isListed(path);
    m_shouldAutoReconnect = true;
    m_waitingToConnect = true;
    setIsReconnecting(true);
    appendLog(QStringLiteral("Waiting for ") + path, LogEntryType::info);
    m_reconnectTask->start();
}

// Something under /dev or in udev's tty subsystem changed: look again now, and while a box is
// awaited, try it at once rather than at the next tick.
void SerialPortManager::onHotplugHint() {
    if (m_reconnectTask->isRunning())
        m_reconnectTask->hint();
    else
        refreshPorts();
}

#include "manager/SerialPortManager.h"

#include "base/MainThread.h"
#include "serial/PortOpening.h"

#include <QFileInfo>

#include <unistd.h>

namespace {

// Quick retries after a hint: udev sets a new node's group and mode a few milliseconds after
// the node appears, and an open before that is refused.
constexpr int settleRetries = 20; // 10 ms apart

} // namespace

void SerialPortManager::startReconnecting() {
    setIsReconnecting(true);
    m_reconnectFailure.clear();
    appendLog(QStringLiteral("Auto-reconnect started (every 500ms)..."), LogEntryType::info);
    // First attempt 500 ms from now, not at once; a hot-plug hint may bring it sooner.
    m_reconnectTask->start();
}

// The reconnect loop runs exactly while this holds: it is started on a loss with reconnection
// armed, and ends with a connection or with disconnect(), which disarms.
bool SerialPortManager::reconnectWanted() const {
    return m_isReconnecting && !m_isConnected && m_shouldAutoReconnect;
}

// One attempt of the reconnect loop; true to try again 500 ms after it.
bool SerialPortManager::reconnectAttempt() {
    return tryReconnect(false) != Attempt::reconnected;
}

SerialPortManager::Attempt SerialPortManager::tryReconnect(bool quiet) {
    refreshPorts();
    // A box with an identity is looked for wherever it is; whatever else has taken its old path
    // is left alone. Without one, the path is all there is to go by.
    QString path;
    QString deviceNumber;
    if (m_lastConnectedIdentity.isEmpty()) {
        path = m_lastConnectedPort;
        // A port that the discovery did not list (a pseudo-terminal, a link to one, a node
        // without sysfs) is tried by its path whenever it is there.
        if (!m_availablePorts.contains(path) &&
            !(m_lastConnectedIsUnlisted && QFileInfo::exists(path)))
            return Attempt::notListed;
    } else {
        for (const PortInfo& info : m_portInfos) {
            if (info.identity == m_lastConnectedIdentity) {
                path = info.path;
                deviceNumber = info.deviceNumber;
                break;
            }
        }
        if (path.isEmpty())
            return Attempt::notListed;
    }
    choosePort(path, false);
    setSelectedBaudRate(m_lastConnectedBaudRate);

    int error = 0;
    const int fd = openPort(path, m_lastConnectedBaudRate, &error);
    if (fd < 0) {
        // Told once when it first occurs or changes; the loop itself stays quiet.
        const QString reason = opening::failureReason(path, error);
        if (!quiet && reason != m_reconnectFailure) {
            m_reconnectFailure = reason;
            appendLog(QStringLiteral("Failed to open ") + path, LogEntryType::error);
            appendLog(reason, LogEntryType::error);
        }
        return Attempt::openFailed;
    }
    // The node may have changed hands between the listing and the open.
    if (!deviceNumber.isEmpty() && opening::deviceNumber(fd) != deviceNumber) {
        opening::closePort(fd);
        return Attempt::openFailed;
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
    m_settleTimer.stop();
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
        for (const PortInfo& info : m_portInfos)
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
    m_lastConnectedIsUnlisted = identity.isEmpty() && !m_availablePorts.contains(path);
    m_shouldAutoReconnect = true;
    m_waitingToConnect = true;
    setIsReconnecting(true);
    appendLog(QStringLiteral("Waiting for ") + path, LogEntryType::info);
    m_reconnectTask->start();
}

// Something under /dev or in udev's tty subsystem changed: look again now, and while a box is
// awaited, try it at once rather than at the next tick.
void SerialPortManager::onHotplugHint() {
    if (!reconnectWanted()) {
        refreshPorts();
        return;
    }
    m_settleRetriesLeft = settleRetries;
    retryAfterHint();
}

void SerialPortManager::retryAfterHint() {
    if (!reconnectWanted())
        return;
    switch (tryReconnect(true)) {
    case Attempt::reconnected:
        m_reconnectTask->cancel();
        break;
    case Attempt::openFailed:
        if (--m_settleRetriesLeft > 0)
            m_settleTimer.start();
        break;
    case Attempt::notListed:
        break; // the event that brings it will tell
    }
}

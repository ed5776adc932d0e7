#include "manager/SerialPortManager.h"

#include "manager/Tasks.h"

#include <unistd.h>

void SerialPortManager::startReconnecting() {
    setIsReconnecting(true);
    appendLog(QStringLiteral("Auto-reconnect started (every 500ms)..."), LogEntryType::info);
    // First attempt 500 ms from now, not at once.
    m_reconnectTask->start();
}

// One attempt of the reconnect loop; true to try again 500 ms after it.
bool SerialPortManager::reconnectAttempt() {
    refreshPorts();
    if (!m_availablePorts.contains(m_lastConnectedPort))
        return true;
    setSelectedPort(m_lastConnectedPort);
    setSelectedBaudRate(m_lastConnectedBaudRate);
    const int fd = openPort(m_lastConnectedPort, m_lastConnectedBaudRate);
    if (fd < 0)
        return true; // silent: the device may be busy or gone again
    m_fileDescriptor = fd;
    if (!startReading().isEmpty()) {
        ::close(fd); // tried again at the next attempt
        m_fileDescriptor = -1;
        return true;
    }
    setIsConnected(true);
    setIsReconnecting(false);
    appendLog(QStringLiteral("Reconnected to ") + m_lastConnectedPort, LogEntryType::info);
    return false;
}

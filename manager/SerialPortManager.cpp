#include "manager/SerialPortManager.h"

#include "manager/Tasks.h"
#include "reactions/ServerNotifier.h"
#include "reactions/SoundPlayer.h"
#include "reactions/UrlPrefix.h"
#include "serial/ReadSession.h"

#include <unistd.h>

namespace {

template <typename T> bool assign(T& field, const T& value) {
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

SerialPortManager::SerialPortManager(QObject* parent) : SerialPortManager(Options{}, parent) {}

SerialPortManager::SerialPortManager(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options)) {
    m_reconnectTask = new MainThreadLoop(
        m_options.reconnectInterval, [this] { return reconnectAttempt(); }, this);
    m_notifier = new ServerNotifier(m_options.transferTimeout, this);
    setupAudio();
}

SerialPortManager::~SerialPortManager() {
    // Wake a loop blocked on the device so it lets go of its duplicate at once; it ends by
    // itself at its next check, finding no manager.
    if (m_readTask)
        m_readTask->cancellation.cancel();
    if (m_fileDescriptor >= 0)
        ::close(m_fileDescriptor);
}

const QList<qint64>& SerialPortManager::baudRates() {
    static const QList<qint64> rates{300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return rates;
}

void SerialPortManager::setAvailablePorts(const QStringList& ports) {
    if (assign(m_availablePorts, ports))
        emit availablePortsChanged();
}

void SerialPortManager::setSelectedPort(const QString& port) {
    if (assign(m_selectedPort, port))
        emit selectedPortChanged();
}

void SerialPortManager::setSelectedBaudRate(qint64 rate) {
    if (assign(m_selectedBaudRate, rate))
        emit selectedBaudRateChanged();
}

void SerialPortManager::setIsConnected(bool connected) {
    if (assign(m_isConnected, connected))
        emit isConnectedChanged();
}

void SerialPortManager::setIsReconnecting(bool reconnecting) {
    if (assign(m_isReconnecting, reconnecting))
        emit isReconnectingChanged();
}

void SerialPortManager::setUrlPrefix(const QString& prefix) {
    if (assign(m_urlPrefix, prefix))
        emit urlPrefixChanged();
}

void SerialPortManager::setPlaySoundLocally(bool on) {
    if (assign(m_playSoundLocally, on))
        emit playSoundLocallyChanged();
}

void SerialPortManager::setMakeApiRequest(bool on) {
    if (assign(m_makeApiRequest, on))
        emit makeApiRequestChanged();
}

void SerialPortManager::setLastConnectedPort(const QString& port) {
    if (assign(m_lastConnectedPort, port))
        emit lastConnectedPortChanged();
}

void SerialPortManager::setLastConnectedBaudRate(qint64 rate) {
    if (assign(m_lastConnectedBaudRate, rate))
        emit lastConnectedBaudRateChanged();
}

void SerialPortManager::setSoundProblem(const QString& problem) {
    if (assign(m_soundProblem, problem))
        emit soundProblemChanged();
}

void SerialPortManager::appendLog(const QString& message, LogEntryType type) {
    // UTC is cheap to take on the per-byte path; the view shows it in local time.
    appendLog(message, type, QDateTime::currentDateTimeUtc());
}

void SerialPortManager::appendLog(const QString& message, LogEntryType type,
                                  const QDateTime& timestamp, qint64 roundTripUs) {
    m_logEntries.push_back(LogEntry{QUuid::createUuid(), timestamp, message, type, roundTripUs});
    emit logEntryAppended();
    emit logEntriesChanged();

    const auto excess = int(m_logEntries.size()) - maxLogEntries;
    if (excess > 0) {
        m_logEntries.erase(m_logEntries.begin(), m_logEntries.begin() + excess);
        emit logFrontRemoved(excess);
        emit logEntriesChanged();
    }
}

void SerialPortManager::clearLog() {
    m_logEntries.clear();
    emit logCleared();
    emit logEntriesChanged();
}

void SerialPortManager::refreshPorts() {
    setAvailablePorts(m_options.portSource ? m_options.portSource() : enumerateSerialPorts());
    if (!m_availablePorts.contains(m_selectedPort))
        setSelectedPort(m_availablePorts.isEmpty() ? QString() : m_availablePorts.first());
}

void SerialPortManager::connect() {
    if (m_selectedPort.isEmpty()) {
        appendLog(QStringLiteral("No port selected"), LogEntryType::error);
        return;
    }
    setLastConnectedPort(m_selectedPort);
    setLastConnectedBaudRate(m_selectedBaudRate);

    const int fd = openPort(m_selectedPort, m_selectedBaudRate);
    if (fd < 0) {
        appendLog(QStringLiteral("Failed to open ") + m_selectedPort, LogEntryType::error);
        return;
    }
    m_fileDescriptor = fd;
    setIsConnected(true);
    // A reconnect loop still running would open the device a second time at its next attempt.
    m_reconnectTask->cancel();
    setIsReconnecting(false);
    m_shouldAutoReconnect = true;
    appendLog(QStringLiteral("Connected to ") + m_selectedPort + QStringLiteral(" at ") +
                  QString::number(m_selectedBaudRate) + QStringLiteral(" baud"),
              LogEntryType::info);
    startReading();
}

void SerialPortManager::disconnect() {
    // First, so that a loss report arriving later starts no reconnection.
    m_shouldAutoReconnect = false;
    m_reconnectTask->cancel();
    setIsReconnecting(false);
    performDisconnect();
    appendLog(QStringLiteral("Disconnected by user"), LogEntryType::info);
}

void SerialPortManager::performDisconnect() {
    m_keepReading = false;
    if (m_readTask) {
        m_readTask->cancel();
        m_readTask.reset();
    }
    if (m_fileDescriptor >= 0) {
        ::close(m_fileDescriptor);
        m_fileDescriptor = -1;
    }
    setIsConnected(false);
}

void SerialPortManager::setupAudio() {
    // Runs on the sound thread, and never once the player has begun to go, which it does
    // before the manager.
    auto report = [this](const QString& problem) {
        {
            const std::lock_guard lock(m_reportedSoundProblemLock);
            m_reportedSoundProblem = problem;
        }
        // By name: a functor would be made here and destroyed on the main thread, a hand-off
        // that ThreadSanitizer cannot follow through Qt's event queue.
        QMetaObject::invokeMethod(this, "takeSoundProblem", Qt::QueuedConnection);
    };
    m_audioPlayer = SoundPlayer::create(m_options.soundLocation, std::move(report));
    if (!m_audioPlayer)
        setSoundProblem(QStringLiteral("the sound file could not be loaded"));
}

void SerialPortManager::takeSoundProblem() {
    QString problem;
    {
        const std::lock_guard lock(m_reportedSoundProblemLock);
        problem = m_reportedSoundProblem;
    }
    setSoundProblem(problem);
}

void SerialPortManager::playSound() {
    if (m_audioPlayer)
        m_audioPlayer->play();
}

void SerialPortManager::notifyServer(const QString& character, ReadSession& session,
                                     Completion done) {
    // The field holds what the user typed; requests are built on the checked form of it.
    const UrlPrefixCheck prefix = checkUrlPrefix(m_urlPrefix);
    const QString url = ServerNotifier::notificationUrl(prefix.prefix, character);
    if (!prefix.problem.isEmpty()) {
        appendLog(QStringLiteral("Invalid URL: ") + url, LogEntryType::error);
        done.finish();
        return;
    }
    QPointer<SerialPortManager> self(this);
    // A loop that has been stopped sends nothing more; its presses end as cancelled.
    session.requestInFlight = m_notifier->notify(
        url,
        [self, done](std::optional<LogLine> line) mutable {
            if (line && self)
                self->appendLog(line->message, line->type);
            done.finish(); // the loop goes on only after the outcome is in the log
        },
        session.cancellation.isCancelled());
}

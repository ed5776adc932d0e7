#include "manager/SerialPortManager.h"

#include "base/MainThread.h"
#include "manager/PressPath.h"
#include "manager/PressRecord.h"
#include "reactions/ServerNotifier.h"
#include "reactions/SoundPlayer.h"
#include "reactions/UrlPrefix.h"
#include "serial/HotplugWatcher.h"
#include "serial/PortOpening.h"
#include "serial/ReadSession.h"

#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>

#include <unistd.h>

namespace {

// Log lines the main thread takes over in one turn of its event loop: a few milliseconds.
constexpr size_t maxEntriesPerTurn = 1024;

PressRecord::Row recordRow(const NotificationOutcome& outcome) {
    using Kind = NotificationOutcome::Kind;
    static const QString kinds[] = {QStringLiteral("notified"), QStringLiteral("server_error"),
                                    QStringLiteral("failed"), QStringLiteral("cancelled"),
                                    QStringLiteral("not_sent")};
    static_assert(int(Kind::notified) == 0 && int(Kind::notSent) == 4);
    QStringList messages;
    for (const LogLine& line : outcome.lines)
        messages << line.message;
    return {outcome.press.readAt,    outcome.press.port,
            outcome.press.character, kinds[int(outcome.kind)],
            outcome.httpStatus,      outcome.player,
            outcome.clients,         outcome.roundTripUs,
            messages.join(u'\n'),    QString::fromLatin1(outcome.press.key),
            outcome.sends,           outcome.presses,
            outcome.press.question};
}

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

    m_pressPath = std::make_shared<PressPath>();
    // With a press's number, a key no other press of this or another run has.
    m_pressPath->runId =
        QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
    const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>([this] { takeInbox(); });
    m_pressPath->inbox = inbox;
    if (!m_options.pressRecordDirectory.isEmpty())
        m_pressPath->record = std::make_shared<PressRecord>(
            m_options.pressRecordDirectory, [inbox](const QString& problem) {
                inbox->add({Inbox::Entry::What::line,
                            0,
                            {problem, LogEntryType::error},
                            QDateTime::currentDateTimeUtc()});
            });
    // Outcomes come in press order; they count whichever read loop is current, so presses read
    // before an unplug are still reported after it. Each is recorded too, on the main thread
    // like its lines, also those cancelled by quitting, when the log is gone.
    ServerNotifier::Setup setup;
    setup.certificateAuthorities = m_options.certificateAuthorities;
    setup.problem = [inbox](const QString& problem) {
        inbox->add({Inbox::Entry::What::line,
                    0,
                    {problem, LogEntryType::error},
                    QDateTime::currentDateTimeUtc()});
    };
    // Outcomes are pushed under the notifier's lock, which the read thread takes for every
    // press; the main thread is woken once the lock is let go.
    setup.delivered = [inbox] { inbox->wake(); };
    m_pressPath->notifier = std::make_shared<ServerNotifier>(
        m_options.transferTimeout,
        [inbox](NotificationOutcome outcome) {
            inbox->stage({.what = Inbox::Entry::What::outcome,
                          .at = QDateTime::currentDateTimeUtc(),
                          .outcome = std::make_unique<NotificationOutcome>(std::move(outcome))});
        },
        std::move(setup));
    publishOptions();
    // The sound is prepared once the start choices are in, which come right after the manager
    // is made and may turn it off: with sound off no audio output is opened at all.
    QMetaObject::invokeMethod(this, &SerialPortManager::takeSoundChoice, Qt::QueuedConnection);

    m_hintTimer.setSingleShot(true);
    m_hintTimer.setInterval(0);
    QObject::connect(&m_hintTimer, &QTimer::timeout, this, &SerialPortManager::onHotplugHint);
    m_settleTimer.setSingleShot(true);
    m_settleTimer.setTimerType(Qt::PreciseTimer);
    m_settleTimer.setInterval(std::chrono::milliseconds(10));
    QObject::connect(&m_settleTimer, &QTimer::timeout, this, &SerialPortManager::retryAfterHint);
    if (m_options.hotplugEvents) {
        m_hotplug = new HotplugWatcher(m_options.devRoot, this);
        QObject::connect(m_hotplug, &HotplugWatcher::devicesChanged, &m_hintTimer,
                         qOverload<>(&QTimer::start));
    }
    if (!m_hotplug || !m_hotplug->isWatching()) {
        m_listPoll.setInterval(m_options.reconnectInterval);
        QObject::connect(&m_listPoll, &QTimer::timeout, this, &SerialPortManager::refreshPorts);
        m_listPoll.start();
    }
}

SerialPortManager::~SerialPortManager() {
    // Wake a loop blocked on the device so it lets go of its duplicate at once, and let it hand
    // in the presses it read before it saw the cancel (those it had counted in a flood too):
    // each gets its record row below. Its lines go nowhere.
    if (m_readTask) {
        m_readTask->cancellation.cancel();
        m_readTask->waitEnded(std::chrono::seconds(1));
    }
    // Presses still out end as cancelled; the log is going, their record is written.
    m_pressPath->notifier->shutdown();
    Inbox& inbox = *m_pressPath->inbox;
    Inbox::Entry entry;
    while (inbox.take(entry))
        if (entry.outcome && m_pressPath->record)
            m_pressPath->record->add(recordRow(*entry.outcome));
    inbox.close();
    if (m_fileDescriptor >= 0)
        opening::closePort(m_fileDescriptor);
}

const QList<qint64>& SerialPortManager::baudRates() {
    static const QList<qint64> rates{300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return rates;
}

void SerialPortManager::setAvailablePorts(QList<PortInfo> ports) {
    if (ports == m_portInfos)
        return;
    m_portInfos = std::move(ports);
    if (assign(m_availablePorts, discovery::pathsOf(m_portInfos)))
        emit availablePortsChanged();
    emit availablePortInfosChanged();
}

void SerialPortManager::setSelectedPort(const QString& port) {
    choosePort(port, false);
}

void SerialPortManager::choosePort(const QString& port, bool automatic) {
    m_selectionIsAutomatic = automatic;
    m_selectionIsUnlisted = !automatic && !port.isEmpty() && !m_availablePorts.contains(port);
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
    if (!assign(m_urlPrefix, prefix))
        return;
    publishOptions();
    emit urlPrefixChanged();
}

void SerialPortManager::setPlaySoundLocally(bool on) {
    if (!assign(m_playSoundLocally, on))
        return;
    if (on && m_audioWanted && !m_audioTried)
        setupAudio();
    publishOptions();
    emit playSoundLocallyChanged();
}

void SerialPortManager::setMakeApiRequest(bool on) {
    if (!assign(m_makeApiRequest, on))
        return;
    publishOptions();
    emit makeApiRequestChanged();
}

void SerialPortManager::publishOptions() {
    PressOptions options;
    options.playSound = m_playSoundLocally;
    options.makeApiRequest = m_makeApiRequest;
    if (m_audioPlayer)
        options.sound = m_audioPlayer->trigger();
    options.question = m_question;
    const UrlPrefixCheck check = checkUrlPrefix(m_urlPrefix);
    options.urlText = ServerNotifier::notificationUrl(check.prefix, QString());
    // Parsed here, once per change, rather than for every press.
    const QUrl url(options.urlText + u'1', QUrl::StrictMode);
    if (check.problem.isEmpty() && url.isValid()) {
        options.urlBase = url.toEncoded(QUrl::FullyEncoded);
        options.urlBase.chop(1);
    }
    m_pressPath->setOptions(std::move(options));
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
    appendEntry({QUuid::createUuid(), timestamp, message, type, roundTripUs});
}

void SerialPortManager::appendEntry(LogEntry entry) {
    m_logEntries.push_back(std::move(entry));
    emit logEntryAppended();
    emit logEntriesChanged();

    const auto excess = int(m_logEntries.size()) - maxLogEntries;
    if (excess > 0) {
        m_logEntries.erase(m_logEntries.begin(), m_logEntries.begin() + excess);
        emit logFrontRemoved(excess);
        emit logEntriesChanged();
    }
}

void SerialPortManager::nextQuestion() {
    ++m_question;
    publishOptions();
    appendLog(QStringLiteral("Next question"), LogEntryType::info);
    emit questionChanged();
}

void SerialPortManager::clearLog() {
    m_logEntries.clear();
    emit logCleared();
    emit logEntriesChanged();
}

QList<PortInfo> SerialPortManager::listPorts() const {
    if (!m_options.portSource)
        return discovery::platformSerialPorts(m_options.sysfsRoot, m_options.devRoot);
    QList<PortInfo> ports;
    for (const QString& path : m_options.portSource()) {
        PortInfo info;
        info.path = path;
        ports.append(std::move(info));
    }
    return ports;
}

void SerialPortManager::refreshPorts() {
    setAvailablePorts(listPorts());
    // While connected the selection names the open line (the status line says so); it is
    // chosen again once the connection has ended.
    if (!m_isConnected)
        chooseDefaultPort();
}

void SerialPortManager::setPreferredBox(const QString& identity, const QString& path) {
    m_preferredIdentity = identity;
    m_preferredPath = path;
}

// 2 for the preferred box, 1 for a USB adapter, 0 for any other port.
int SerialPortManager::preference(const QString& path) const {
    for (const PortInfo& info : m_portInfos) {
        if (info.path != path)
            continue;
        const bool preferred = m_preferredIdentity.isEmpty()
                                   ? !m_preferredPath.isEmpty() && path == m_preferredPath
                                   : info.identity == m_preferredIdentity;
        return preferred ? 2 : info.isUsb ? 1 : 0;
    }
    return -1;
}

void SerialPortManager::chooseDefaultPort() {
    QString best;
    int bestPreference = -1;
    for (const PortInfo& info : m_portInfos) {
        const int p = preference(info.path);
        if (p > bestPreference) {
            best = info.path;
            bestPreference = p;
        }
    }
    // A path chosen that the discovery did not list (typed, or given with --port) stays, so
    // that Connect never opens a port that was not chosen. Any other choice stays while it is
    // listed; a default gives way only to a better one.
    if (m_selectionIsUnlisted)
        return;
    const int current = preference(m_selectedPort);
    if (current < 0 || (m_selectionIsAutomatic && bestPreference > current))
        choosePort(best, true);
}

QString SerialPortManager::listedIdentity(const QString& path) const {
    for (const PortInfo& info : m_portInfos) {
        if (info.path == path)
            return info.identity;
    }
    return {};
}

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
    if (m_selectedPort.isEmpty()) {
        appendLog(QStringLiteral("No port selected"), LogEntryType::error);
        return;
    }
    setLastConnectedPort(m_selectedPort);
    setLastConnectedBaudRate(m_selectedBaudRate);
    m_lastConnectedIsUnlisted = !m_availablePorts.contains(m_selectedPort);

    int error = 0;
    const int fd = openPort(m_selectedPort, m_selectedBaudRate, &error);
    if (fd < 0) {
        // A reconnect loop still running waits for this box from now on, and does not tell
        // this reason again.
        m_lastConnectedIdentity = listedIdentity(m_selectedPort);
        m_reconnectFailure = opening::failureReason(m_selectedPort, error);
        appendLog(QStringLiteral("Failed to open ") + m_selectedPort, LogEntryType::error);
        appendLog(m_reconnectFailure, LogEntryType::error);
        return;
    }
    m_lastConnectedIdentity = identityOfOpenPort(fd, m_selectedPort);
    m_selectionIsAutomatic = false;
    m_fileDescriptor = fd;
    if (const QString failure = startReading(m_selectedPort); !failure.isEmpty()) {
        opening::closePort(fd);
        m_fileDescriptor = -1;
        appendLog(QStringLiteral("Failed to open ") + m_selectedPort, LogEntryType::error);
        appendLog(QStringLiteral("The device cannot be read: ") + failure, LogEntryType::error);
        return;
    }
    setIsConnected(true);
    // A reconnect loop still running would open the device a second time at its next attempt.
    m_reconnectTask->cancel();
    m_waitingToConnect = false;
    setIsReconnecting(false);
    m_shouldAutoReconnect = true;
    appendLog(QStringLiteral("Connected to ") + m_selectedPort + QStringLiteral(" at ") +
                  QString::number(m_selectedBaudRate) + QStringLiteral(" baud"),
              LogEntryType::info);
}

void SerialPortManager::disconnect() {
    // First, so that a loss report arriving later starts no reconnection.
    m_shouldAutoReconnect = false;
    m_reconnectTask->cancel();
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
        m_readTask->cancellation.cancel();
        m_readTask.reset();
    }
    if (m_fileDescriptor >= 0) {
        opening::closePort(m_fileDescriptor);
        m_fileDescriptor = -1;
    }
    setIsConnected(false);
}

void SerialPortManager::takeSoundChoice() {
    if (m_audioWanted)
        return;
    m_audioWanted = true;
    if (m_playSoundLocally)
        setupAudio();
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
    m_audioTried = true;
    m_audioPlayer =
        SoundPlayer::create(m_options.soundLocation, std::move(report), m_options.soundMessages);
    if (m_audioPlayer)
        publishOptions();
    else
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

void SerialPortManager::settle(const NotificationOutcome& outcome, const QDateTime& at) {
    if (m_pressPath->record)
        m_pressPath->record->add(recordRow(outcome));
    // A press read by a loop that had been stopped before it was handed in shows nothing: its
    // line went with its loop.
    if (!outcome.fromStoppedLoop || outcome.press.generation == m_readGeneration) {
        for (qsizetype i = 0; i < outcome.lines.size(); ++i)
            appendLog(outcome.lines[i].message, outcome.lines[i].type, at,
                      i == 0 ? outcome.roundTripUs : -1);
    }
    emit pressSettled(outcome);
}

void SerialPortManager::takeInbox() {
    // What waits now, at most a few milliseconds' worth; what comes meanwhile waits for the
    // next turn of the event loop, so a flooding device cannot keep the window from drawing.
    Inbox& inbox = *m_pressPath->inbox;
    size_t budget = std::min(inbox.waiting(), maxEntriesPerTurn);
    Inbox::Entry entry;
    while (budget > 0 && inbox.take(entry)) {
        --budget;
        // A stopped loop's lines and its end never reach a later connection; every press that
        // was read is recorded all the same.
        if (entry.generation != 0 && entry.generation != m_readGeneration)
            continue;
        switch (entry.what) {
        case Inbox::Entry::What::outcome:
            settle(*entry.outcome, entry.at);
            break;
        case Inbox::Entry::What::line:
            appendEntry({QUuid::createUuid(), entry.at, entry.line.message, entry.line.type,
                         entry.roundTripUs, entry.press != 0 ? QChar(entry.button) : QChar()});
            if (entry.press != 0)
                emit pressRead({entry.press, QString(QChar(entry.button)), entry.at, entry.readAtNs,
                                entry.question});
            break;
        case Inbox::Entry::What::readError:
        case Inbox::Entry::What::endOfData:
            if (entry.what == Inbox::Entry::What::readError)
                appendLog(QStringLiteral("Read error: ") + entry.line.message, LogEntryType::error);
            performDisconnect();
            appendLog(QStringLiteral("Port disconnected"), LogEntryType::error);
            if (m_shouldAutoReconnect)
                startReconnecting();
            break;
        }
    }
    if (inbox.waiting() > 0)
        inbox.scheduleAgain();
}

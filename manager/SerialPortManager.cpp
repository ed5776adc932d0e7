#include "manager/SerialPortManager.h"

#include "base/MainThread.h"
#include "manager/HeldPresses.h"
#include "manager/PressPath.h"
#include "manager/QuestionPlaces.h"
#include "manager/RecordWriter.h"
#include "reactions/ServerNotifier.h"
#include "reactions/SoundPlayer.h"
#include "reactions/UrlPrefix.h"
#include "serial/HotplugWatcher.h"
#include "serial/PortOpening.h"
#include "serial/ReadLoop.h"

#include <QRandomGenerator>
#include <QUrl>

#include <cstdio>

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
    : QObject(parent), m_places(std::make_unique<QuestionPlaces>()), m_options(std::move(options)) {
    m_reconnectTask = new ReconnectLoop(
        m_options.reconnectInterval, [this](bool quiet) { return tryReconnect(quiet); }, this);

    m_pressPath = std::make_shared<PressPath>();
    // With a press's number, a key no other press of this or another run has.
    m_pressPath->runId =
        QByteArray::number(QRandomGenerator::system()->generate64(), 16).rightJustified(16, '0');
    const std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>([this] { takeInbox(); });
    m_pressPath->inbox = inbox;
    // What the record says comes from its own thread, or from here.
    if (!m_options.pressRecordDirectory.isEmpty())
        m_pressPath->record = std::make_shared<RecordWriter>(
            m_options.pressRecordDirectory, [inbox](const QString& problem) {
                inbox->add({.what = Inbox::Entry::What::line,
                            .at = QDateTime::currentDateTimeUtc(),
                            .line = {problem, LogEntryType::error}});
            });
    m_heldPresses = std::make_unique<HeldPresses>();
    m_heldPressesDue.setSingleShot(true);
    QObject::connect(&m_heldPressesDue, &QTimer::timeout, this,
                     &SerialPortManager::onHeldPressesDue);
    // Outcomes come in press order; they count whichever read loop is current, so presses read
    // before an unplug are still reported after it. Each is recorded too, its row made on the
    // main thread like its lines, also those cancelled by quitting, when the log is gone.
    ServerNotifier::Setup setup;
    setup.certificateAuthorities = m_options.certificateAuthorities;
    setup.problem = [inbox](const QString& problem) {
        inbox->add({.what = Inbox::Entry::What::line,
                    .at = QDateTime::currentDateTimeUtc(),
                    .line = {problem, LogEntryType::error}});
    };
    // Outcomes are pushed under the notifier's lock, which the read thread takes for every
    // press; the main thread is woken once the lock is let go.
    setup.delivered = [inbox] { inbox->wake(); };
    m_pressPath->notifier = std::make_shared<ServerNotifier>(
        m_options.transferTimeout,
        [inbox](NotificationOutcome outcome) {
            inbox->stage(std::move(outcome), QDateTime::currentDateTimeUtc());
        },
        std::move(setup));
    publishOptions();
    // The sound is prepared once the start choices are in, which come right after the manager
    // is made and may turn it off: with sound off no audio output is opened at all.
    QMetaObject::invokeMethod(this, &SerialPortManager::takeSoundChoice, Qt::QueuedConnection);

    m_hintTimer.setSingleShot(true);
    m_hintTimer.setInterval(0);
    QObject::connect(&m_hintTimer, &QTimer::timeout, this, &SerialPortManager::onHotplugHint);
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
    if (m_finished)
        return;
    // The log goes with the manager: what the end says is said where it is still heard.
    const std::function<void(const QString&)> say =
        m_options.lastWords ? m_options.lastWords : [](const QString& line) {
            std::fputs(qPrintable(QStringLiteral("tapwarden: ") + line + u'\n'), stderr);
        };
    for (const QString& line : finishing(false))
        say(line);
}

void SerialPortManager::finish() {
    finishing(true);
}

QStringList SerialPortManager::finishing(bool logging) {
    if (m_finished)
        return {};
    m_finished = true;
    m_reconnectTask->stop();
    m_listPoll.stop();
    m_hintTimer.stop();
    // Wake a loop blocked on the device so it lets go of its duplicate at once, and let it hand
    // in the presses it read before it saw the cancel (those it had counted in a flood too):
    // each gets its record row below. Its lines go nowhere.
    if (m_readTask) {
        m_readTask->cancel();
        m_readTask->waitEnded(std::chrono::seconds(1));
    }
    // Presses still out end as cancelled; their record is written. A held button's presses
    // that ended are told as they are.
    m_pressPath->notifier->shutdown();
    m_heldPressesDue.stop();
    tellHeldPresses(m_heldPresses->take(), logging);
    recordWhatIsLeft();
    if (m_fileDescriptor >= 0)
        opening::closePort(m_fileDescriptor);
    m_fileDescriptor = -1;
    // A record whose file does not take its rows (a stalled disk) does not hold up the end.
    QStringList said;
    if (m_pressPath->record) {
        const PressRecord::Count lost = m_pressPath->record->finish(finishWait);
        if (lost.rows > 0)
            said << PressRecord::lostText(lost) + QStringLiteral(" to the press record in ") +
                        m_options.pressRecordDirectory;
    }
    if (logging)
        for (const QString& line : said)
            appendLog(line, LogEntryType::error);
    return said;
}

const QList<qint64>& SerialPortManager::baudRates() {
    static const QList<qint64> rates{300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    return rates;
}

void SerialPortManager::setAvailablePorts(QList<PortInfo> ports) {
    const PortChoice::Changes changes = m_ports.setPorts(std::move(ports));
    if (changes.paths)
        emit availablePortsChanged();
    if (changes.ports)
        emit availablePortInfosChanged();
}

void SerialPortManager::setSelectedPort(const QString& port) {
    choosePort(port, false);
}

void SerialPortManager::choosePort(const QString& port, bool automatic) {
    if (m_ports.choose(port, automatic))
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
    appendEntry({0, timestamp, message, type, roundTripUs});
}

void SerialPortManager::appendEntry(LogEntry entry) {
    entry.id = m_nextLogId++;
    m_logEntries.push_back(std::move(entry));
    emit logEntryAppended();
    emit logEntriesChanged();

    const auto excess = int(m_logEntries.size()) - maxLogEntries;
    if (excess > 0) {
        for (int i = 0; i < excess; ++i)
            m_logEntries.pop_front();
        emit logFrontRemoved(excess);
        emit logEntriesChanged();
    }
}

void SerialPortManager::nextQuestion() {
    if (m_question < maxQuestion)
        changeQuestion(m_question + 1, QStringLiteral("Next question: %1").arg(m_question + 1));
}

void SerialPortManager::setQuestion(quint64 question) {
    if (question >= 1 && question <= maxQuestion && question != m_question)
        changeQuestion(question, QStringLiteral("Question set to %1").arg(question));
}

void SerialPortManager::previousQuestion() {
    if (m_question > 1)
        changeQuestion(m_question - 1, QStringLiteral("Back to question %1").arg(m_question - 1));
}

void SerialPortManager::newQuiz() {
    m_places->clear();
    emit quizStarted();
    changeQuestion(1, QStringLiteral("New quiz: question 1"));
}

void SerialPortManager::continueAtQuestion(quint64 question) {
    if (question > 1 && question <= maxQuestion && question != m_question)
        changeQuestion(
            question,
            QStringLiteral("Continuing the quiz of earlier today at question %1").arg(question));
}

void SerialPortManager::changeQuestion(quint64 question, const QString& line) {
    m_question = question;
    publishOptions();
    appendLog(line, LogEntryType::info);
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
    m_ports.setPreferredBox(identity, path);
}

void SerialPortManager::chooseDefaultPort() {
    if (m_ports.chooseDefault())
        emit selectedPortChanged();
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

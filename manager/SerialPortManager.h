#pragma once

#include "base/LogEntry.h"
#include "base/PressEvent.h"
#include "manager/ManagerOptions.h"
#include "manager/PortChoice.h"
#include "serial/ReconnectLoop.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class HeldPresses;
class HotplugWatcher;
class QuestionPlaces;
struct HeldFold;
class ReadLoop;
class SoundPlayer;
struct NotificationOutcome;
struct PressPath;

// Holds all state of one window: the device list, the user's choices, the connection, the
// options and the log. Lives on the main thread; every property is read and written there.
// Background work never waits for it: the read loop and the notifier report through its inbox,
// and read the options from a copy it publishes on every change.
class SerialPortManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
    Q_PROPERTY(
        QList<PortInfo> availablePortInfos READ availablePortInfos NOTIFY availablePortInfosChanged)
    Q_PROPERTY(
        QString selectedPort READ selectedPort WRITE setSelectedPort NOTIFY selectedPortChanged)
    Q_PROPERTY(qint64 selectedBaudRate READ selectedBaudRate WRITE setSelectedBaudRate NOTIFY
                   selectedBaudRateChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY isConnectedChanged)
    Q_PROPERTY(bool isReconnecting READ isReconnecting NOTIFY isReconnectingChanged)
    Q_PROPERTY(LogEntries logEntries READ logEntries NOTIFY logEntriesChanged)
    Q_PROPERTY(QString urlPrefix READ urlPrefix WRITE setUrlPrefix NOTIFY urlPrefixChanged)
    Q_PROPERTY(bool playSoundLocally READ playSoundLocally WRITE setPlaySoundLocally NOTIFY
                   playSoundLocallyChanged)
    Q_PROPERTY(bool makeApiRequest READ makeApiRequest WRITE setMakeApiRequest NOTIFY
                   makeApiRequestChanged)
    Q_PROPERTY(QString lastConnectedPort READ lastConnectedPort NOTIFY lastConnectedPortChanged)
    Q_PROPERTY(
        qint64 lastConnectedBaudRate READ lastConnectedBaudRate NOTIFY lastConnectedBaudRateChanged)
    Q_PROPERTY(QString soundProblem READ soundProblem NOTIFY soundProblemChanged)
    Q_PROPERTY(quint64 question READ question NOTIFY questionChanged)

public:
    static constexpr int maxLogEntries = 1000;
    static inline const QString defaultUrlPrefix = QStringLiteral("https://localhost");

    using Options = ManagerOptions;
    static inline const QString defaultSoundLocation = ManagerOptions::defaultSoundLocation;

    explicit SerialPortManager(QObject* parent = nullptr);
    explicit SerialPortManager(Options options, QObject* parent = nullptr);
    ~SerialPortManager() override;

    // The paths of availablePortInfos, in the same order.
    const QStringList& availablePorts() const { return m_ports.paths(); }
    // The listed ports with what each says it is and its identity, sorted by path. Changes
    // whenever availablePorts does, and also when another device has taken a listed path.
    const QList<PortInfo>& availablePortInfos() const { return m_ports.ports(); }
    const QString& selectedPort() const { return m_ports.selected(); }
    void setSelectedPort(const QString& port);
    qint64 selectedBaudRate() const { return m_selectedBaudRate; }
    void setSelectedBaudRate(qint64 rate);
    bool isConnected() const { return m_isConnected; }
    bool isReconnecting() const { return m_isReconnecting; }
    const LogEntries& logEntries() const { return m_logEntries; }
    const QString& urlPrefix() const { return m_urlPrefix; }
    void setUrlPrefix(const QString& prefix);
    bool playSoundLocally() const { return m_playSoundLocally; }
    void setPlaySoundLocally(bool on);
    bool makeApiRequest() const { return m_makeApiRequest; }
    void setMakeApiRequest(bool on);
    const QString& lastConnectedPort() const { return m_lastConnectedPort; }
    // The identity (PortInfo::identity) of the box behind lastConnectedPort, empty when it has
    // none; reconnecting waits for it wherever it appears.
    const QString& lastConnectedIdentity() const { return m_lastConnectedIdentity; }
    // Where the presses are recorded; empty when they are not.
    const QString& pressRecordDirectory() const { return m_options.pressRecordDirectory; }
    // The rate of the latest connect that got as far as opening; while connected, the rate the
    // open line runs at, whatever the picker shows now.
    qint64 lastConnectedBaudRate() const { return m_lastConnectedBaudRate; }
    // Why presses play no sound (no audio output, the sound file unusable); empty when they do.
    const QString& soundProblem() const { return m_soundProblem; }
    static const QList<qint64>& baudRates();
    // The question being played, from 1 (a run may continue a quiz where it was: see
    // continueAtQuestion()); each press is recorded with the question current when its byte was
    // read.
    quint64 question() const { return m_question; }
    // The highest question number a host can set.
    static constexpr quint64 maxQuestion = 9999;

    // The box to choose by default, e.g. the one remembered from last time: by `identity` when
    // it is not empty (wherever it is plugged in), else by `path`. Honoured by every refresh
    // that chooses a port itself, so hand it in before the first. Without it, or while it is
    // absent, the first USB adapter is chosen, else the first port.
    void setPreferredBox(const QString& identity, const QString& path);

    void refreshPorts();
    void connect();
    // Connects to the box (`identity` wherever it is, when not empty; else `path`) at the
    // selected rate, and when it cannot, waits for it: tries again at the reconnect pace and at
    // every hot-plug hint whatever kept it from opening (gone, busy, an I/O error, no
    // permission), logging each new reason once, until it connects or disconnect() is called.
    void connectOrWait(const QString& identity, const QString& path);
    void disconnect();
    void appendLog(const QString& message, LogEntryType type);
    // A line of something that happened earlier: `timestamp` (UTC) is when it happened, and
    // `roundTripUs` is as in LogEntry.
    void appendLog(const QString& message, LogEntryType type, const QDateTime& timestamp,
                   qint64 roundTripUs = -1);
    void clearLog();
    // Next question: the presses from now on count for the next one. Logs "Next question: N".
    void nextQuestion();
    // The host's corrections: the question set by hand (1 to maxQuestion), one back (not below
    // 1), or a new quiz from question 1, each with its line in the log. A question set again
    // carries on where it was: its presses keep their places in the record.
    void setQuestion(quint64 question);
    void previousQuestion();
    void newQuiz();
    // At the start: the quiz of earlier today goes on at `question` (Settings remembers it).
    void continueAtQuestion(quint64 question);
    // Quitting, once the event loop is done: stops reading, cancels the presses still out and
    // records every press that ended, then waits at most finishWait for the press record to
    // take its rows, and says in the log how many it could not. The destructor does it if it
    // has not been done, and says that through Options::lastWords instead, as the log goes
    // with it.
    void finish();
    static constexpr std::chrono::milliseconds finishWait{500};

signals:
    void availablePortsChanged();
    void availablePortInfosChanged();
    void selectedPortChanged();
    void selectedBaudRateChanged();
    void isConnectedChanged();
    void isReconnectingChanged();
    void urlPrefixChanged();
    void playSoundLocallyChanged();
    void makeApiRequestChanged();
    void lastConnectedPortChanged();
    void lastConnectedBaudRateChanged();
    void soundProblemChanged();
    void questionChanged();
    // A new quiz has begun (before its questionChanged): what was kept of the earlier
    // questions no longer counts.
    void quizStarted();

    // Every write of the log emits logEntriesChanged after it; the finer signals, emitted just
    // before it, say what changed (an append, the `count` oldest dropped, a clear).
    void logEntriesChanged();
    void logEntryAppended();
    void logFrontRemoved(int count);
    void logCleared();

    // Presses, on the main thread and in press order: each as its "Received" line is logged,
    // and again when it has ended (after its outcome's lines, if any), whatever the outcome.
    // A press read by a loop stopped before it was handled gives only pressSettled. So do the
    // presses of a flood that came faster than they could be shown: their bytes are told as one
    // "lines not shown" line, and they end together, none sent, as one pressSettled whose
    // outcome.presses counts them (ids outcome.press.id onwards). A held button's repeats
    // (HeldPresses) come one by one like any press, though their lines are told later, together.
    void pressRead(const PressEvent& press);
    void pressSettled(const NotificationOutcome& outcome);

private:
    void setAvailablePorts(QList<PortInfo> ports);
    QList<PortInfo> listPorts() const;
    void chooseDefaultPort();
    void choosePort(const QString& port, bool automatic);
    QString identityOfOpenPort(int fd, const QString& path) const;
    void setIsConnected(bool connected);
    void setIsReconnecting(bool reconnecting);
    void setLastConnectedPort(const QString& port);
    void setLastConnectedBaudRate(qint64 rate);
    void setSoundProblem(const QString& problem);
    // Appends `entry`, its id given here.
    void appendEntry(LogEntry entry);
    // Takes the problem the sound thread left in m_reportedSoundProblem.
    Q_INVOKABLE void takeSoundProblem();

    void performDisconnect();
    // The start choices are in (at the first turn of the event loop, or the first connection,
    // whichever comes first): from now on the sound is prepared while it is on.
    void takeSoundChoice();
    // Prepares the sound, once.
    void setupAudio();
    // Starts the read loop on fileDescriptor, open on `port`; what went wrong if it could not.
    QString startReading(const QString& port);
    void startReconnecting();
    // The options as the read loop sees them, published on every change.
    void publishOptions();
    // Main thread: what the read loops and the notifier reported, in order.
    void takeInbox();
    // Main thread: a press has ended; its record row, its lines (`at`: when it ended).
    void settle(const NotificationOutcome& outcome, const QDateTime& at);
    // Main thread, in press order: the record row of a press that has ended (of `presses`
    // presses, for a held button's repeats told together; 0: as the outcome says), with its place
    // in its question.
    void record(const NotificationOutcome& outcome, quint64 presses = 0);
    // The question is `question` from now on; `line` says so in the log.
    void changeQuestion(quint64 question, const QString& line);
    // finish(); what it says at the end, in the log too when `logging` (not while the manager
    // is going: whoever watches the log may be going with it).
    QStringList finishing(bool logging);
    // At the end: the outcomes still waiting get their record rows, and the inbox closes.
    void recordWhatIsLeft();
    // Main thread: the presses of a held button that ended together (HeldPresses), told: their
    // rows, and when `logging`, their lines.
    void tellHeldPresses(const std::vector<HeldFold>& folds, bool logging = true);
    void onHeldPressesDue();
    // One attempt to open the box awaited; `quiet` as in ReconnectLoop::Try.
    ReconnectLoop::Attempt tryReconnect(bool quiet);
    void onHotplugHint();

    PortChoice m_ports; // availablePorts, availablePortInfos and selectedPort
    qint64 m_selectedBaudRate = 115200;
    bool m_isConnected = false;
    bool m_isReconnecting = false;
    LogEntries m_logEntries;
    quint64 m_nextLogId = 1; // the next line's LogEntry::id
    QString m_urlPrefix = defaultUrlPrefix;
    bool m_playSoundLocally = true;
    bool m_makeApiRequest = true;
    int m_fileDescriptor = -1;
    bool m_keepReading = false;
    std::shared_ptr<ReadLoop> m_readTask;
    ReconnectLoop* m_reconnectTask = nullptr;
    bool m_shouldAutoReconnect = false;
    QString m_lastConnectedPort;
    qint64 m_lastConnectedBaudRate = 9600;
    QString m_soundProblem;
    quint64 m_question = 1;
    std::unique_ptr<QuestionPlaces> m_places;
    std::mutex m_reportedSoundProblemLock; // a lock ThreadSanitizer sees, unlike Qt's
    QString m_reportedSoundProblem;        // under the lock
    std::unique_ptr<SoundPlayer> m_audioPlayer;
    bool m_audioWanted = false; // the start choices are in: sound may be prepared when on
    bool m_audioTried = false;  // prepared, or found unusable: never again

    Options m_options;
    std::shared_ptr<PressPath> m_pressPath;
    QString m_lastConnectedIdentity;
    // The latest connection's port was not listed: while it is away it is tried by its path
    // whenever its node is there.
    bool m_lastConnectedIsUnlisted = false;
    // The reason last reported while reconnecting, so a lasting one is reported once.
    QString m_reconnectFailure;
    // Waiting for a box that has not been connected yet (connectOrWait()).
    bool m_waitingToConnect = false;
    HotplugWatcher* m_hotplug = nullptr;
    QTimer m_hintTimer; // gathers the hints of one burst of events into one look
    QTimer m_listPoll;  // the list's refresh when no event source works
    // Counts started read loops: a loop's lines count only while no later one has started.
    quint64 m_readGeneration = 0;
    std::unique_ptr<HeldPresses> m_heldPresses; // a held button's presses, told together
    QTimer m_heldPressesDue;                    // when they are to be told
    bool m_finished = false;                    // finish() has been done
};

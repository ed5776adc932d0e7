#pragma once

#include "manager/LogEntry.h"

#include <QObject>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class Completion;
class MainThreadLoop;
class SoundPlayer;
class ServerNotifier;
struct ReadSession;

// Holds all state of one window: the device list, the user's choices, the connection, the
// options and the log. Lives on the main thread; every property is read and written there.
// Background work reaches it only through the hand-offs of manager/Tasks.h.
class SerialPortManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QStringList availablePorts READ availablePorts NOTIFY availablePortsChanged)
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

public:
    static constexpr int maxLogEntries = 1000;
    static inline const QString defaultUrlPrefix = QStringLiteral("https://localhost");
    static inline const QString defaultSoundLocation = QStringLiteral(":/08-fastest_player.wav");

    // Seams with production defaults: tests hand in their own device list, sound file, server
    // time-out and a quicker reconnect pace.
    struct Options {
        std::function<QStringList()> portSource; // empty: the platform's discovery
        QString soundLocation = defaultSoundLocation;
        std::chrono::milliseconds transferTimeout = std::chrono::seconds(60);
        std::chrono::milliseconds reconnectInterval = std::chrono::milliseconds(500);
    };

    explicit SerialPortManager(QObject* parent = nullptr);
    explicit SerialPortManager(Options options, QObject* parent = nullptr);
    ~SerialPortManager() override;

    const QStringList& availablePorts() const { return m_availablePorts; }
    const QString& selectedPort() const { return m_selectedPort; }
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
    // The rate of the latest connect that got as far as opening; while connected, the rate the
    // open line runs at, whatever the picker shows now.
    qint64 lastConnectedBaudRate() const { return m_lastConnectedBaudRate; }
    // Why presses play no sound (no audio output, the sound file unusable); empty when they do.
    const QString& soundProblem() const { return m_soundProblem; }
    static const QList<qint64>& baudRates();

    void refreshPorts();
    void connect();
    void disconnect();
    void appendLog(const QString& message, LogEntryType type);
    // A line of something that happened earlier: `timestamp` (UTC) is when it happened, and
    // `roundTripUs` is as in LogEntry.
    void appendLog(const QString& message, LogEntryType type, const QDateTime& timestamp,
                   qint64 roundTripUs = -1);
    void clearLog();

    // The serial devices present now, sorted; empty when there are none or the system cannot
    // be asked.
    static QStringList enumerateSerialPorts();
    // Opens and configures a raw 8N1 line; the open descriptor, or -1.
    static int openPort(const QString& path, qint64 baudRate);

signals:
    void availablePortsChanged();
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

    // Every write of the log emits logEntriesChanged after it; the finer signals, emitted just
    // before it, say what changed (an append, the `count` oldest dropped, a clear).
    void logEntriesChanged();
    void logEntryAppended();
    void logFrontRemoved(int count);
    void logCleared();

private:
    friend class ReadLoop;

    void setAvailablePorts(const QStringList& ports);
    void setIsConnected(bool connected);
    void setIsReconnecting(bool reconnecting);
    void setLastConnectedPort(const QString& port);
    void setLastConnectedBaudRate(qint64 rate);
    void setSoundProblem(const QString& problem);
    // Takes the problem the sound thread left in m_reportedSoundProblem.
    Q_INVOKABLE void takeSoundProblem();

    void performDisconnect();
    void setupAudio();
    void startReading();
    void startReconnecting();
    bool reconnectAttempt();
    void playSound();
    // Reports a press for `session`'s loop; `done` is let go once the outcome is logged.
    void notifyServer(const QString& character, ReadSession& session, Completion done);

    QStringList m_availablePorts;
    QString m_selectedPort;
    qint64 m_selectedBaudRate = 115200;
    bool m_isConnected = false;
    bool m_isReconnecting = false;
    LogEntries m_logEntries;
    QString m_urlPrefix = defaultUrlPrefix;
    bool m_playSoundLocally = true;
    bool m_makeApiRequest = true;
    int m_fileDescriptor = -1;
    bool m_keepReading = false;
    std::shared_ptr<ReadSession> m_readTask;
    MainThreadLoop* m_reconnectTask = nullptr;
    bool m_shouldAutoReconnect = false;
    QString m_lastConnectedPort;
    qint64 m_lastConnectedBaudRate = 9600;
    QString m_soundProblem;
    std::mutex m_reportedSoundProblemLock; // a lock ThreadSanitizer sees, unlike Qt's
    QString m_reportedSoundProblem;        // under the lock
    std::unique_ptr<SoundPlayer> m_audioPlayer;

    Options m_options;
    ServerNotifier* m_notifier = nullptr;
    // Counts started read loops: a loop acts only while no later one has started.
    quint64 m_readGeneration = 0;
};

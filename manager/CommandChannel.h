#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;

// Commands from outside the window to this user's running Tapwarden, window or headless: a
// desktop shortcut or a presenter remote runs `tapwarden --next-question`, and a second
// `tapwarden` brings the running window forward instead of opening the box again. Local only: a
// Unix socket in a folder of this user's that nobody else can enter ($XDG_RUNTIME_DIR/tapwarden,
// mode 0700; the socket 0600), a lock beside it held for the run so that only one Tapwarden a
// user takes commands, and each peer's user checked (SO_PEERCRED). Nothing on the network.
//
// A command is one line, checked like any text from outside: at most maxCommandLength bytes,
// exactly one of "show", "next-question" or "question N" (N from 1 to 9999, no leading zero).
// The answer is one line: "ok window" or "ok headless", or "error " and why.
class CommandChannel : public QObject {
    Q_OBJECT
public:
    enum class Kind { window, headless };
    enum class Claim {
        claimed,   // this run takes the commands
        otherRuns, // another Tapwarden of this user does
        failed,    // no channel (problem() says why); the run goes on without one
    };
    // What a command sent from outside came to.
    struct Reply {
        enum class Status { delivered, noneRuns, refused, failed };
        Status status = Status::failed;
        QString text; // delivered: "window" or "headless"; else why, one line
    };

    static constexpr qsizetype maxCommandLength = 64;
    // How long a peer may take to send its line, and a sender to wait for the answer.
    static constexpr int timeoutMs = 2000;

    // $XDG_RUNTIME_DIR/tapwarden, else (with no XDG_RUNTIME_DIR) /tmp/tapwarden-UID.
    static QString defaultFolder();
    static QString socketPath(const QString& folder);

    CommandChannel(Kind kind, QString folder = defaultFolder(), QObject* parent = nullptr);
    ~CommandChannel() override;

    // Makes the folder if need be, checks it, takes the lock and listens. Once; it needs no
    // application object, so that a start that finds another running touches nothing.
    Claim claim();
    // After claim(), once the application object exists: takes the commands from now on, in
    // the event loop.
    void serve();
    // No more commands: before the application object goes, whose event loop served them.
    // The lock is held until the channel goes.
    void stopServing();
    const QString& folder() const { return m_folder; }
    // Why there is no channel, after Claim::failed.
    const QString& problem() const { return m_problem; }

    // Sends `command` ("next-question", ...) to the Tapwarden running for this user, and waits
    // for its answer (timeoutMs at most).
    static Reply send(const QByteArray& command, const QString& folder = defaultFolder());

signals:
    void nextQuestionAsked();
    void questionAsked(quint64 question);
    // "show": a second start of the program.
    void showAsked();
    // A command that was not one, as plain text: for the log.
    void refused(const QString& command);

private:
    struct Peer;
    void accept();
    void readFrom(Peer* peer);
    void finish(Peer* peer, const QByteArray& answer);
    // The answer to `line`, and what it asks for, done.
    QByteArray handle(const QByteArray& line);

    const Kind m_kind;
    const QString m_folder;
    QString m_problem;
    int m_lockFd = -1;
    int m_listenFd = -1;
    QSocketNotifier* m_listening = nullptr;
    std::vector<std::unique_ptr<Peer>> m_peers;
};

// The channel for commands from outside, on a real Unix socket in a temporary runtime folder:
// the folder and the socket only the user can open, each command of the grammar taken and every
// other line refused, a second run finding the first, a stale socket taken over, "none runs",
// an unsafe folder refused, and a peer of another user turned away however it got in.
#include "manager/CommandChannel.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using Status = CommandChannel::Reply::Status;

namespace {

// Waits, serving this thread's events (the channel's), until `result` is in.
template <typename T> T served(std::future<T>& result) {
    static_cast<void>(QTest::qWaitFor(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        10000));
    return result.get();
}

// `command` sent from another thread while this one's event loop serves the channel.
CommandChannel::Reply sendServed(const QByteArray& command, const QString& folder) {
    auto reply =
        std::async(std::launch::async, [=] { return CommandChannel::send(command, folder); });
    return served(reply);
}

// The raw answer to `bytes` written as they are (no line end added), until the channel closes:
// for lines CommandChannel::send() would never make. Blocks.
QByteArray rawSend(const QByteArray& bytes, const QString& folder) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(CommandChannel::socketPath(folder));
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    QByteArray got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, n);
    }
    ::close(fd);
    return got;
}

QByteArray rawServed(const QByteArray& bytes, const QString& folder) {
    auto answer = std::async(std::launch::async, [=] { return rawSend(bytes, folder); });
    return served(answer);
}

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : 0;
}

} // namespace

class CommandChannelTest : public QObject {
    Q_OBJECT
private slots:
    // The folder and the socket are the user's alone; each command of the grammar reaches its
    // signal and is answered with the kind of run that took it.
    void takesTheCommands() {
        QTemporaryDir runtime;
        const QString folder = runtime.filePath("tapwarden");
        CommandChannel channel(CommandChannel::Kind::headless, folder);
        QCOMPARE(channel.claim(), CommandChannel::Claim::claimed);
        channel.serve();
        QCOMPARE(modeOf(folder) & 07777, mode_t(0700));
        QVERIFY(S_ISSOCK(modeOf(CommandChannel::socketPath(folder))));
        QCOMPARE(modeOf(CommandChannel::socketPath(folder)) & 07777, mode_t(0600));

        QSignalSpy next(&channel, &CommandChannel::nextQuestionAsked);
        QSignalSpy question(&channel, &CommandChannel::questionAsked);
        QSignalSpy show(&channel, &CommandChannel::showAsked);
        CommandChannel::Reply reply = sendServed("next-question", folder);
        QCOMPARE(reply.status, Status::delivered);
        QCOMPARE(reply.text, QStringLiteral("headless"));
        QCOMPARE(next.count(), 1);
        QCOMPARE(sendServed("question 9999", folder).status, Status::delivered);
        QCOMPARE(question.count(), 1);
        QCOMPARE(question.at(0).at(0).toULongLong(), 9999u);
        QCOMPARE(sendServed("show", folder).status, Status::delivered);
        QCOMPARE(show.count(), 1);
    }

    // Anything but the grammar's lines is refused, said as plain text, and does nothing.
    void refusesEveryOtherLine_data() {
        QTest::addColumn<QByteArray>("bytes"); // as written, the line end included
        QTest::addColumn<QString>("said");     // to the log; empty: nothing
        QTest::newRow("question 0") << QByteArray("question 0\n") << "question 0";
        QTest::newRow("past the last") << QByteArray("question 10000\n") << "question 10000";
        QTest::newRow("a leading zero") << QByteArray("question 07\n") << "question 07";
        QTest::newRow("a sign") << QByteArray("question +7\n") << "question +7";
        QTest::newRow("a space after") << QByteArray("next-question \n") << "next-question ";
        QTest::newRow("capitals") << QByteArray("Next-Question\n") << "Next-Question";
        QTest::newRow("a carriage return") << QByteArray("show\r\n") << "show\\x0d";
        QTest::newRow("a NUL") << QByteArray("show\0x\n", 7) << "show\\x00x";
        QTest::newRow("escape codes") << QByteArray("\x1b[2Jshow\n") << "\\x1b[2Jshow";
        QTest::newRow("too long") << QByteArray(CommandChannel::maxCommandLength + 1, 'q') + '\n'
                                  << QString();
        QTest::newRow("no line end, ever")
            << QByteArray(CommandChannel::maxCommandLength + 40, 's') << QString();
    }
    void refusesEveryOtherLine() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, said);
        QTemporaryDir runtime;
        const QString folder = runtime.filePath("tapwarden");
        CommandChannel channel(CommandChannel::Kind::window, folder);
        QCOMPARE(channel.claim(), CommandChannel::Claim::claimed);
        channel.serve();
        QSignalSpy next(&channel, &CommandChannel::nextQuestionAsked);
        QSignalSpy question(&channel, &CommandChannel::questionAsked);
        QSignalSpy show(&channel, &CommandChannel::showAsked);
        QSignalSpy refused(&channel, &CommandChannel::refused);
        const QByteArray answer = rawServed(bytes, folder);
        QVERIFY2(answer.startsWith("error "), answer.constData());
        QCOMPARE(next.count() + question.count() + show.count(), 0);
        QCOMPARE(refused.count(), said.isEmpty() ? 0 : 1);
        if (!said.isEmpty())
            QCOMPARE(refused.at(0).at(0).toString(), said);
        // Still listening.
        QCOMPARE(sendServed("next-question", folder).status, Status::delivered);
    }

    // A peer that sends nothing is let go after a while; the others are served meanwhile.
    void aSilentPeerHoldsNothingUp() {
        QTemporaryDir runtime;
        const QString folder = runtime.filePath("tapwarden");
        CommandChannel channel(CommandChannel::Kind::window, folder);
        QCOMPARE(channel.claim(), CommandChannel::Claim::claimed);
        channel.serve();
        auto silent = std::async(std::launch::async, [&] { return rawSend({}, folder); });
        QSignalSpy next(&channel, &CommandChannel::nextQuestionAsked);
        QCOMPARE(sendServed("next-question", folder).status, Status::delivered);
        QTRY_VERIFY_WITH_TIMEOUT(silent.wait_for(std::chrono::seconds(0)) ==
                                     std::future_status::ready,
                                 CommandChannel::timeoutMs * 3);
        QCOMPARE(silent.get(), QByteArray("error no command in time\n"));
    }

    // A run that serves nothing (stopped with Ctrl+Z, say) and whose queue of callers is full:
    // a command gives up on it in its time, rather than waiting as long as the run is stopped.
    void aStoppedRunHoldsNoCommandUp() {
        QTemporaryDir runtime;
        const QString folder = runtime.filePath("tapwarden");
        CommandChannel channel(CommandChannel::Kind::headless, folder);
        QCOMPARE(channel.claim(), CommandChannel::Claim::claimed);
        channel.serve(); // and this thread's events are never served
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(CommandChannel::socketPath(folder));
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        std::vector<int> queued;
        const auto closeQueued = qScopeGuard([&] {
            for (const int fd : queued)
                ::close(fd);
        });
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            QVERIFY(fd >= 0);
            queued.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                QCOMPARE(errno, EAGAIN);
                break;
            }
            QVERIFY(queued.size() < 1000);
        }
        // On a thread of its own, let go: without the time limit it would wait for ever.
        auto done = std::make_shared<std::promise<CommandChannel::Reply>>();
        std::future<CommandChannel::Reply> reply = done->get_future();
        std::thread([=] {
            done->set_value(CommandChannel::send("next-question", folder));
        }).detach();
        QCOMPARE(reply.wait_for(std::chrono::milliseconds(CommandChannel::timeoutMs * 4)),
                 std::future_status::ready);
        const CommandChannel::Reply got = reply.get();
        QCOMPARE(got.status, Status::failed);
        QCOMPARE(got.text, QStringLiteral("the running Tapwarden does not answer"));
    }

    // One run a user: a second finds the first; after the first has gone, even abruptly
    // (its socket left behind), a new one takes over. With none running, a command says so.
    void oneRunAUser() {
        QTemporaryDir runtime;
        const QString folder = runtime.filePath("tapwarden");
        QCOMPARE(CommandChannel::send("next-question", folder).status, Status::noneRuns);
        {
            CommandChannel first(CommandChannel::Kind::window, folder);
            QCOMPARE(first.claim(), CommandChannel::Claim::claimed);
            first.serve();
            CommandChannel second(CommandChannel::Kind::window, folder);
            QCOMPARE(second.claim(), CommandChannel::Claim::otherRuns);
            QCOMPARE(sendServed("show", folder).text, QStringLiteral("window"));
        }
        QVERIFY(!QFile::exists(CommandChannel::socketPath(folder)));
        QCOMPARE(CommandChannel::send("next-question", folder).status, Status::noneRuns);

        // A run killed: its socket stays, nothing listens, nobody holds the lock.
        const pid_t child = ::fork();
        if (child == 0) {
            CommandChannel dying(CommandChannel::Kind::headless, folder);
            ::_exit(dying.claim() == CommandChannel::Claim::claimed ? 0 : 1);
        }
        int status = 0;
        QCOMPARE(::waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY(S_ISSOCK(modeOf(CommandChannel::socketPath(folder))));
        QCOMPARE(CommandChannel::send("next-question", folder).status, Status::noneRuns);
        CommandChannel next(CommandChannel::Kind::headless, folder);
        QCOMPARE(next.claim(), CommandChannel::Claim::claimed);
        next.serve();
        QCOMPARE(sendServed("next-question", folder).status, Status::delivered);
    }

    // A folder others can enter, or one that is not a folder, is never used: the run goes on
    // without a channel and says why, and nothing is sent through it.
    void anUnsafeFolderIsRefused_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("problem"); // %1: the folder
        QTest::newRow("open to others") << "0755"
                                        << "%1 is open to other users";
        QTest::newRow("a link to a folder") << "link"
                                            << "%1 is not a folder";
        QTest::newRow("a file") << "file"
                                << "%1 is not a folder";
    }
    void anUnsafeFolderIsRefused() {
        QFETCH(QString, how);
        QFETCH(QString, problem);
        QTemporaryDir runtime;
        const QString folder = runtime.filePath("tapwarden");
        if (how == QLatin1String("0755")) {
            QVERIFY(QDir().mkdir(folder));
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        } else if (how == QLatin1String("link")) {
            QVERIFY(QDir().mkdir(runtime.filePath("elsewhere")));
            QVERIFY(QFile::link(runtime.filePath("elsewhere"), folder));
        } else {
            QFile file(folder);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        CommandChannel channel(CommandChannel::Kind::window, folder);
        QCOMPARE(channel.claim(), CommandChannel::Claim::failed);
        QCOMPARE(channel.problem(), problem.arg(folder));
        const CommandChannel::Reply reply = CommandChannel::send("next-question", folder);
        QCOMPARE(reply.status, Status::failed);
        QCOMPARE(reply.text, problem.arg(folder));
    }

    // A peer of another user is turned away unanswered, even when it reaches the socket (here
    // through a link in an open folder, the socket opened up for it).
    void aPeerOfAnotherUserIsTurnedAway() {
        if (::geteuid() != 0)
            QSKIP("needs root, to be another user");
        QTemporaryDir runtime;
        const QString folder = runtime.filePath("tapwarden");
        CommandChannel channel(CommandChannel::Kind::window, folder);
        QCOMPARE(channel.claim(), CommandChannel::Claim::claimed);
        channel.serve();
        QTemporaryDir open;
        QCOMPARE(::chmod(QFile::encodeName(open.path()).constData(), 0777), 0);
        const QByteArray socket = QFile::encodeName(CommandChannel::socketPath(folder));
        const QByteArray link = QFile::encodeName(open.filePath("command"));
        QCOMPARE(::link(socket.constData(), link.constData()), 0);
        QCOMPARE(::chmod(socket.constData(), 0666), 0);
        QSignalSpy next(&channel, &CommandChannel::nextQuestionAsked);

        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, link.constData(), size_t(link.size()));
        // Only async-signal-safe calls in the child: what it got back is its exit status
        // (0: connected and sent, and the channel closed without a word).
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                ::_exit(4);
            if (::send(fd, "next-question\n", 14, MSG_NOSIGNAL) != 14)
                ::_exit(0); // already closed on it
            char buffer[64];
            ::_exit(::recv(fd, buffer, sizeof buffer, 0) <= 0 ? 0 : 5);
        }
        int status = -1;
        QVERIFY(
            QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000));
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QCOMPARE(next.count(), 0);
        // The user's own still get through.
        QCOMPARE(sendServed("next-question", folder).status, Status::delivered);
    }
};

QTEST_MAIN(CommandChannelTest)
#include "test_command_channel.moc"

#include "manager/CommandChannel.h"

#include "base/OutsideText.h"
#include "base/SystemError.h"
#include "manager/SerialPortManager.h"

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// At once, as many peers as a host's keys could make; one more is closed unanswered.
constexpr size_t maxPeers = 8;

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

// Why the folder at `path` cannot hold the channel: it must be a directory (not a link to one)
// of this user's that no one else can enter. Empty when it can.
QString unsafeFolder(const QString& path) {
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0)
        return plainText(path) + QStringLiteral(": ") + systemErrorText(errno);
    if (!S_ISDIR(st.st_mode))
        return plainText(path) + QStringLiteral(" is not a folder");
    if (st.st_uid != ::geteuid())
        return plainText(path) + QStringLiteral(" belongs to another user");
    if ((st.st_mode & 077) != 0)
        return plainText(path) + QStringLiteral(" is open to other users");
    return {};
}

bool socketAddress(const QString& path, sockaddr_un& address) {
    const QByteArray bytes = native(path);
    if (size_t(bytes.size()) >= sizeof address.sun_path)
        return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.constData(), size_t(bytes.size()));
    return true;
}

// The user of the process at the other end of `fd`; -1 if it cannot be told.
qint64 peerUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return -1;
    return qint64(credentials.uid);
}

// As writeAll(), but a peer that has gone raises no SIGPIPE: the window and a program sending
// a command leave it at its default, and neither may end for the other side hanging up.
void sendAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n > 0)
            done += n;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return;
    }
}

} // namespace

struct CommandChannel::Peer {
    int fd = -1;
    QByteArray line;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QTimer> deadline;
};

QString CommandChannel::defaultFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/'))
        return QFile::decodeName(runtime) + QStringLiteral("/tapwarden");
    // As tmux does without one: a folder of the user's own in /tmp, checked as any other.
    return QStringLiteral("/tmp/tapwarden-%1").arg(::geteuid());
}

QString CommandChannel::socketPath(const QString& folder) {
    return folder + QStringLiteral("/command");
}

CommandChannel::CommandChannel(Kind kind, QString folder, QObject* parent)
    : QObject(parent), m_kind(kind), m_folder(std::move(folder)) {}

CommandChannel::~CommandChannel() {
    stopServing();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        // Still under the lock, so the socket is this run's and no later run's.
        ::unlink(native(socketPath(m_folder)).constData());
    }
    if (m_lockFd >= 0)
        ::close(m_lockFd); // and with it the lock
}

CommandChannel::Claim CommandChannel::claim() {
    const auto fail = [this](const QString& problem) {
        m_problem = problem;
        return Claim::failed;
    };
    // The runtime folder itself is the user's alone, as the desktop makes it; ours is made in
    // it, or in /tmp, with nobody else let in.
    if (::mkdir(native(m_folder).constData(), 0700) != 0 && errno != EEXIST)
        return fail(plainText(m_folder) + QStringLiteral(": ") + systemErrorText(errno));
    if (const QString unsafe = unsafeFolder(m_folder); !unsafe.isEmpty())
        return fail(unsafe);

    const QString lockPath = m_folder + QStringLiteral("/lock");
    m_lockFd =
        ::open(native(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lockFd < 0)
        return fail(plainText(lockPath) + QStringLiteral(": ") + systemErrorText(errno));
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(m_lockFd);
        m_lockFd = -1;
        if (error == EWOULDBLOCK)
            return Claim::otherRuns;
        return fail(plainText(lockPath) + QStringLiteral(": ") + systemErrorText(error));
    }

    // Under the lock: a socket there is a stale one, left by a run that ended abruptly.
    const QString path = socketPath(m_folder);
    sockaddr_un address{};
    if (!socketAddress(path, address))
        return fail(plainText(path) + QStringLiteral(": the path is too long for a socket"));
    ::unlink(native(path).constData());
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0)
        return fail(systemErrorText(errno));
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(native(path).constData(), 0600) != 0 || ::listen(m_listenFd, 8) != 0) {
        const int error = errno;
        ::close(m_listenFd);
        m_listenFd = -1;
        return fail(plainText(path) + QStringLiteral(": ") + systemErrorText(error));
    }
    return Claim::claimed;
}

void CommandChannel::stopServing() {
    for (const auto& peer : m_peers) {
        peer->readable.reset(); // before its descriptor closes
        ::close(peer->fd);
    }
    m_peers.clear();
    delete m_listening;
    m_listening = nullptr;
}

void CommandChannel::serve() {
    if (m_listenFd < 0 || m_listening)
        return;
    m_listening = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    QObject::connect(m_listening, &QSocketNotifier::activated, this, &CommandChannel::accept);
    accept(); // any that came before
}

void CommandChannel::accept() {
    for (;;) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return; // none waits (EAGAIN), or it went away
        // The folder keeps others out; the peer's user is checked all the same.
        if (peerUser(fd) != qint64(::geteuid()) || m_peers.size() >= maxPeers) {
            ::close(fd);
            continue;
        }
        auto peer = std::make_unique<Peer>();
        Peer* p = peer.get();
        p->fd = fd;
        p->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(p->readable.get(), &QSocketNotifier::activated, this,
                         [this, p] { readFrom(p); });
        p->deadline = std::make_unique<QTimer>();
        p->deadline->setSingleShot(true);
        QObject::connect(p->deadline.get(), &QTimer::timeout, this,
                         [this, p] { finish(p, "error no command in time\n"); });
        p->deadline->start(timeoutMs);
        m_peers.push_back(std::move(peer));
    }
}

void CommandChannel::readFrom(Peer* peer) {
    char buffer[maxCommandLength + 1];
    const ssize_t n = ::recv(peer->fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        finish(peer, {}); // gone before its line ended
        return;
    }
    peer->line.append(buffer, n);
    const qsizetype end = peer->line.indexOf('\n');
    if (end < 0) {
        if (peer->line.size() > maxCommandLength)
            finish(peer, "error the command is too long\n");
        return;
    }
    if (end > maxCommandLength) {
        finish(peer, "error the command is too long\n");
        return;
    }
    finish(peer, handle(peer->line.left(end)));
}

QByteArray CommandChannel::handle(const QByteArray& line) {
    static const QRegularExpression question(QStringLiteral("^question ([1-9][0-9]{0,3})$"));
    const QByteArray ok = m_kind == Kind::window ? "ok window\n" : "ok headless\n";
    // Bytes that are no text, or are not plain, are no command: only what the grammar names.
    const QString text = QString::fromLatin1(line);
    if (line == "next-question") {
        emit nextQuestionAsked();
        return ok;
    }
    if (line == "show") {
        emit showAsked();
        return ok;
    }
    if (const auto match = question.match(text); match.hasMatch()) {
        const quint64 number = match.captured(1).toULongLong();
        if (number <= SerialPortManager::maxQuestion) {
            emit questionAsked(number);
            return ok;
        }
    }
    emit refused(plainText(QString::fromUtf8(line), maxCommandLength));
    return "error not a command: show, next-question or question N (1 to 9999)\n";
}

void CommandChannel::finish(Peer* peer, const QByteArray& answer) {
    if (!answer.isEmpty())
        sendAll(peer->fd, answer);
    const auto found = std::find_if(m_peers.begin(), m_peers.end(),
                                    [peer](const auto& p) { return p.get() == peer; });
    if (found == m_peers.end())
        return;
    // Not deleted here: a notifier or a timer of its own may be the caller.
    std::unique_ptr<Peer> done = std::move(*found);
    m_peers.erase(found);
    done->readable->setEnabled(false);
    done->deadline->stop();
    ::close(done->fd);
    QTimer::singleShot(0, this, [kept = std::shared_ptr<Peer>(std::move(done))] {});
}

CommandChannel::Reply CommandChannel::send(const QByteArray& command, const QString& folder) {
    using Status = Reply::Status;
    const auto none = [] {
        return Reply{Status::noneRuns, QStringLiteral("no Tapwarden is running for this user")};
    };
    struct stat st {};
    if (::lstat(native(folder).constData(), &st) != 0 && errno == ENOENT)
        return none();
    if (const QString unsafe = unsafeFolder(folder); !unsafe.isEmpty())
        return {Status::failed, unsafe};
    sockaddr_un address{};
    if (!socketAddress(socketPath(folder), address))
        return {Status::failed, QStringLiteral("the folder's path is too long for a socket")};

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {Status::failed, systemErrorText(errno)};
    const auto closing = qScopeGuard([fd] { ::close(fd); });
    // Before the connect too: to a run that has stopped (Ctrl+Z) and whose queue of callers is
    // full, a connect would wait as long as the run is stopped.
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    // A run that has just taken the lock may not listen yet: a moment for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            break;
        const int error = errno;
        if (error == EAGAIN)
            return {Status::failed, QStringLiteral("the running Tapwarden does not answer")};
        if (error != ENOENT && error != ECONNREFUSED)
            return {Status::failed, systemErrorText(error)};
        // Nobody holds the lock: nothing runs, and the socket (if any) is a stale one.
        const int lock = ::open(native(folder + QStringLiteral("/lock")).constData(),
                                O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const bool held = lock >= 0 && ::flock(lock, LOCK_SH | LOCK_NB) != 0;
        if (lock >= 0)
            ::close(lock);
        if (!held)
            return none();
        if (std::chrono::steady_clock::now() > until)
            return {Status::failed, QStringLiteral("the running Tapwarden does not answer")};
        ::usleep(20'000);
    }
    if (peerUser(fd) != qint64(::geteuid()))
        return {Status::failed, QStringLiteral("the socket belongs to another user")};

    sendAll(fd, command + '\n');
    QByteArray answer;
    char buffer[256];
    while (!answer.contains('\n') && answer.size() < 256) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    const QByteArray reply = answer.left(answer.indexOf('\n'));
    if (reply == "ok window" || reply == "ok headless")
        return {Status::delivered, QString::fromLatin1(reply.mid(3))};
    if (reply.startsWith("error "))
        return {Status::refused, plainText(QString::fromUtf8(reply.mid(6)), 200)};
    return {Status::failed, QStringLiteral("the running Tapwarden gave no answer")};
}

#include "manager/SerialPortManager.h"

#include "manager/PressPath.h"
#include "manager/SystemError.h"
#include "reactions/ServerNotifier.h"
#include "reactions/SoundPlayer.h"
#include "serial/ReadSession.h"

#include <QStringBuilder>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// The loop of one open port, on its own thread. It never waits for the main thread or the
// server: lines go to the manager's inbox, the sound and the notifier are started from here.
// The manager adds a line only while this loop is its newest, so a stopped loop never acts on
// a newer connection.
class ReadLoop {
public:
    explicit ReadLoop(std::shared_ptr<ReadSession> session)
        : m_session(std::move(session)), m_path(*m_session->path) {
        m_batch.reserve(256);
    }

    void run() {
        std::array<unsigned char, 256> buffer{};
        while (!m_session->cancellation.isCancelled()) {
            const auto result = readSome(buffer);
            if (!result)
                break; // cancelled while waiting
            const ssize_t n = *result;
            if (n > 0) {
                handleBytes(buffer.data(), size_t(n));
                continue;
            }
            if (n == 0) {
                endOfConnection(Inbox::Entry::What::endOfData, {});
                break;
            }
            const int error = errno;
            if (error == EAGAIN || error == EINTR)
                continue;
            endOfConnection(Inbox::Entry::What::readError, systemErrorText(error));
            break;
        }
        ::close(m_session->fd);
    }

private:
    // Waits for bytes or for cancellation: close() on another thread would not wake a plain
    // blocking read. Returns nothing when cancelled, else read()'s result (errno kept). The
    // moment the read returns is the bytes' time.
    std::optional<ssize_t> readSome(std::array<unsigned char, 256>& buffer) {
        pollfd fds[2] = {{m_session->fd, POLLIN, 0}, {m_session->cancellation.wakeFd(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR)
                return -1; // reported like a failed read, with poll's errno
        }
        if (fds[1].revents != 0)
            return std::nullopt;
        const ssize_t n = ::read(m_session->fd, buffer.data(), buffer.size());
        const int error = errno;
        m_readAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
        m_readAt = QDateTime::currentDateTimeUtc();
        errno = error;
        return n;
    }

    // The lines of a run of bytes, up to and including the next press, go to the inbox in one
    // step; a press then gets its reactions at once, before the bytes after it. The main thread
    // is woken once, after the whole read.
    void handleBytes(const unsigned char* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const unsigned char b = bytes[i];
            if (b == '\n' || b == '\r')
                continue;
            const bool press = b == '1' || b == '2';
            m_batch.push_back({Inbox::Entry::What::line,
                               m_session->generation,
                               {receivedLine(b), LogEntryType::data},
                               m_readAt,
                               -1,
                               !press});
            if (press) {
                const quint64 id = m_path.nextPressId.fetch_add(1, std::memory_order_relaxed);
                Inbox::Entry& line = m_batch.back();
                line.press = id;
                line.button = char(b);
                line.readAtNs = m_readAtNs;
                // Its line first, so that no outcome of it can come before it.
                m_path.inbox->stage(m_batch);
                handlePress(id, b == '1' ? QStringLiteral("1") : QStringLiteral("2"));
            }
        }
        m_path.inbox->add(m_batch);
    }

    // "Received: 'c' (0xhh)" with c the Latin-1 reading of the byte; control characters stand
    // as they are. Built in one allocation: this runs for every byte.
    static QString receivedLine(unsigned char b) {
        static constexpr char16_t digits[] = u"0123456789abcdef";
        return u"Received: '" % QChar(char16_t(b)) % u"' (0x" % QChar(digits[b >> 4]) %
               QChar(digits[b & 0xf]) % u')';
    }

    void handlePress(quint64 id, const QString& character) {
        // Both options are taken once, before any reaction; a change applies from the next
        // press.
        const PressOptions options = m_path.options();
        const Press press{id,
                          character,
                          m_session->port,
                          m_readAt,
                          m_readAtNs,
                          m_session->generation,
                          options.question};
        // The request first: starting the sound wakes the sound thread, which the request
        // need not wait for; the chime starts a few microseconds later.
        if (options.makeApiRequest) {
            if (options.urlBase.isEmpty())
                m_path.notifier->notify(
                    press, {},
                    {QStringLiteral("Invalid URL: ") + options.urlText + character,
                     LogEntryType::error},
                    &m_session->cancellation);
            else
                m_path.notifier->notify(press, options.urlBase + character.toLatin1(), {},
                                        &m_session->cancellation);
        }
        if (options.playSound && m_path.sound)
            m_path.sound->play();
        if (!options.makeApiRequest) {
            auto outcome = std::make_unique<NotificationOutcome>();
            outcome->press = press;
            outcome->kind = NotificationOutcome::Kind::notSent;
            m_path.inbox->add({.what = Inbox::Entry::What::outcome, .outcome = std::move(outcome)});
        }
    }

    void endOfConnection(Inbox::Entry::What what, const QString& error) {
        m_path.inbox->add({what,
                           m_session->generation,
                           {error, LogEntryType::error},
                           QDateTime::currentDateTimeUtc()});
    }

    std::shared_ptr<ReadSession> m_session;
    PressPath& m_path;                 // kept alive by m_session
    std::vector<Inbox::Entry> m_batch; // the run being handled; its capacity is kept
    QDateTime m_readAt;
    qint64 m_readAtNs = 0;
};

} // namespace

QString SerialPortManager::startReading(const QString& port) {
    auto session = std::make_shared<ReadSession>();
    if (session->cancellation.wakeFd() < 0)
        return systemErrorText(errno);
    session->fd = ::fcntl(m_fileDescriptor, F_DUPFD_CLOEXEC, 0);
    if (session->fd < 0)
        return systemErrorText(errno);
    session->path = m_pressPath;
    session->port = port;
    session->generation = m_readGeneration + 1;
    if (!startBackgroundTask("tapwarden-read", [session] { ReadLoop(session).run(); })) {
        ::close(session->fd);
        return QStringLiteral("no thread could be started");
    }
    m_readGeneration = session->generation;
    m_keepReading = true;
    m_readTask = std::move(session);
    return {};
}

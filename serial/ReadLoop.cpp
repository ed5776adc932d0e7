#include "manager/SerialPortManager.h"

#include "reactions/ServerNotifier.h"
#include "serial/ReadSession.h"

#include <QStringBuilder>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

void ReadSession::cancel() {
    cancellation.cancel();
    if (requestInFlight)
        ServerNotifier::cancel(requestInFlight);
}

// The loop of one open port, on its own thread. Every step that touches the manager is handed
// to the main thread, and acts only while the manager exists and no later loop has started, so
// a stopped loop can never act on a newer connection.
class ReadLoop {
public:
    explicit ReadLoop(std::shared_ptr<ReadSession> session) : m_session(std::move(session)) {
        m_lines.reserve(256);
    }

    void run() {
        std::array<unsigned char, 256> buffer{};
        while (!m_session->cancellation.isCancelled()) {
            bool keepReading = false;
            onMain([&](SerialPortManager& m) { keepReading = m.m_keepReading; });
            if (!keepReading)
                break;

            const auto result = readSome(buffer);
            if (!result)
                break; // cancelled while waiting
            const ssize_t n = *result;
            if (n > 0) {
                if (!handleBytes(buffer.data(), size_t(n)))
                    break;
                continue;
            }
            if (n == 0) {
                endOfConnection(std::nullopt);
                break;
            }
            const int error = errno;
            if (error == EAGAIN || error == EINTR)
                continue;
            endOfConnection(errorText(error));
            break;
        }
        ::close(m_session->fd);
    }

private:
    // Runs `step` on the main thread with the manager, if it is still there and this loop is
    // still its newest. False when the step did not run.
    template <typename Step> bool onMain(Step&& step) {
        bool ran = false;
        runOnMainThread([&] {
            if (SerialPortManager* m = current(*m_session)) {
                step(*m);
                ran = true;
            }
        });
        return ran;
    }

    // Main thread: the manager, while it exists and `session`'s loop is its newest.
    static SerialPortManager* current(const ReadSession& session) {
        SerialPortManager* m = session.manager.data();
        return m && m->m_readGeneration == session.generation ? m : nullptr;
    }

    // Waits for bytes or for cancellation: close() on another thread would not wake a plain
    // blocking read. Returns nothing when cancelled, else read()'s result (errno kept).
    std::optional<ssize_t> readSome(std::array<unsigned char, 256>& buffer) {
        pollfd fds[2] = {{m_session->fd, POLLIN, 0}, {m_session->cancellation.wakeFd(), POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR)
                return -1; // reported like a failed read, with poll's errno
        }
        if (fds[1].revents != 0)
            return std::nullopt;
        return ::read(m_session->fd, buffer.data(), buffer.size());
    }

    // The lines of a run of bytes, up to and including the next press, go to the main thread
    // in one step: a hand-off per byte would cap a flooding device at a few tens of thousands
    // of bytes a second. Each line is still appended only while this loop is current, so a
    // handler of one line that disconnects or reconnects stops the rest of the run.
    bool handleBytes(const unsigned char* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const unsigned char b = bytes[i];
            if (b == '\n' || b == '\r')
                continue;
            m_lines.push_back(receivedLine(b));
            if (b == '1' || b == '2') {
                if (!appendLines())
                    return false;
                if (!handlePress(QString(QChar(char16_t(b)))))
                    return false;
            }
        }
        return appendLines();
    }

    bool appendLines() {
        if (m_lines.empty())
            return true;
        bool complete = false;
        runOnMainThread([&] {
            for (const QString& line : m_lines) {
                SerialPortManager* m = current(*m_session);
                if (!m)
                    return;
                m->appendLog(line, LogEntryType::data);
            }
            complete = true;
        });
        m_lines.clear();
        return complete;
    }

    // "Received: 'c' (0xhh)" with c the Latin-1 reading of the byte; control characters stand
    // as they are. Built in one allocation: this runs for every byte.
    static QString receivedLine(unsigned char b) {
        static constexpr char16_t digits[] = u"0123456789abcdef";
        return u"Received: '" % QChar(char16_t(b)) % u"' (0x" % QChar(digits[b >> 4]) %
               QChar(digits[b & 0xf]) % u')';
    }

    bool handlePress(const QString& character) {
        // Both options are taken before any reaction; a change applies from the next press.
        bool playSound = false;
        bool makeApiRequest = false;
        if (!onMain([&](SerialPortManager& m) { playSound = m.m_playSoundLocally; }) ||
            !onMain([&](SerialPortManager& m) { makeApiRequest = m.m_makeApiRequest; }))
            return false;
        if (playSound && !onMain([](SerialPortManager& m) { m.playSound(); }))
            return false;
        if (makeApiRequest) {
            // Waits for the outcome without holding the main thread; the next byte is handled
            // only after it is in the log.
            std::shared_ptr<ReadSession> session = m_session;
            awaitOnMainThread([session, character](Completion done) {
                if (SerialPortManager* m = current(*session))
                    m->notifyServer(character, *session, std::move(done));
            });
        }
        return true;
    }

    void endOfConnection(std::optional<QString> error) {
        onMain([&](SerialPortManager& m) {
            if (error)
                m.appendLog(QStringLiteral("Read error: ") + *error, LogEntryType::error);
            m.performDisconnect();
            m.appendLog(QStringLiteral("Port disconnected"), LogEntryType::error);
            if (m.m_shouldAutoReconnect)
                m.startReconnecting();
        });
    }

    static QString errorText(int error) {
        char buffer[256];
        // GNU strerror_r: thread-safe, returns the message (maybe not in `buffer`).
        return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
    }

    std::shared_ptr<ReadSession> m_session;
    std::vector<QString> m_lines; // of the run being handled; its capacity is kept
};

void SerialPortManager::startReading() {
    m_keepReading = true;
    auto session = std::make_shared<ReadSession>();
    session->fd = ::fcntl(m_fileDescriptor, F_DUPFD_CLOEXEC, 0);
    session->manager = this;
    session->generation = ++m_readGeneration;
    m_readTask = session;
    startBackgroundTask("tapwarden-read", [session] { ReadLoop(session).run(); });
}

#include "manager/SerialPortManager.h"

#include "reactions/ServerNotifier.h"
#include "serial/ReadSession.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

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
    explicit ReadLoop(std::shared_ptr<ReadSession> session) : m_session(std::move(session)) {}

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
            SerialPortManager* m = m_session->manager.data();
            if (m && m->m_readGeneration == m_session->generation) {
                step(*m);
                ran = true;
            }
        });
        return ran;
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

    bool handleBytes(const unsigned char* bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const unsigned char b = bytes[i];
            if (b == '\n' || b == '\r')
                continue;
            // The Latin-1 reading of the byte; control characters stand as they are.
            const QString character{QChar(char16_t(b))};
            const QString message =
                QStringLiteral("Received: '") + character + QStringLiteral("' (0x") +
                QString::number(b, 16).rightJustified(2, u'0') + QStringLiteral(")");
            if (!onMain([&](SerialPortManager& m) { m.appendLog(message, LogEntryType::data); }))
                return false;
            if (b == '1' || b == '2')
                if (!handlePress(character))
                    return false;
        }
        return true;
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
                SerialPortManager* m = session->manager.data();
                if (m && m->m_readGeneration == session->generation)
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

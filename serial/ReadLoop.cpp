#include "manager/SerialPortManager.h"

#include "base/BackgroundTask.h"
#include "base/OutsideText.h"
#include "base/SystemError.h"
#include "manager/PressPath.h"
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

// How long bytes are counted in a flood before they are told.
constexpr auto burstLength = std::chrono::milliseconds(250);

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
            if (n == 0 && m_quiet) {
                flushBurst(); // the device has paused in a flood
                m_path.inbox->add(m_batch);
                m_flooding = m_pressFlooding = false; // until the main thread is far behind again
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
        // Presses counted but not yet told still end, in their turn.
        flushBurst();
        m_path.inbox->add(m_batch);
        ::close(m_session->fd);
    }

private:
    // Waits for bytes or for cancellation: close() on another thread would not wake a plain
    // blocking read. Returns nothing when cancelled, else read()'s result (errno kept). The
    // moment the read returns is the bytes' time.
    // In a flood, a pause of the device also ends the wait (`m_quiet`, result 0), so that what
    // was counted is told.
    std::optional<ssize_t> readSome(std::array<unsigned char, 256>& buffer) {
        pollfd fds[2] = {{m_session->fd, POLLIN, 0}, {m_session->cancellation.wakeFd(), POLLIN, 0}};
        m_quiet = false;
        const int timeoutMs = m_flooding ? int(burstLength.count()) : -1;
        int ready;
        while ((ready = ::poll(fds, 2, timeoutMs)) < 0) {
            if (errno != EINTR)
                return -1; // reported like a failed read, with poll's errno
        }
        if (fds[1].revents != 0)
            return std::nullopt;
        if (ready == 0) {
            m_quiet = true;
            return 0;
        }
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
    // is woken once, after the whole read. While the main thread is far behind (a flood), the
    // bytes are only counted, and told as one line.
    void handleBytes(const unsigned char* bytes, size_t count) {
        updateFlooding();
        for (size_t i = 0; i < count; ++i) {
            const unsigned char b = bytes[i];
            if (b == '\n' || b == '\r')
                continue;
            const bool press = b == '1' || b == '2';
            if (m_flooding && (!press || m_pressFlooding)) {
                countInBurst(b, press);
                continue;
            }
            flushBurst(); // the bytes counted before this one, at their place
            m_batch.push_back({Inbox::Entry::What::line,
                               m_session->generation,
                               {receivedLine(b), LogEntryType::data},
                               m_readAt});
            if (press) {
                const quint64 id = m_path.nextPressId.fetch_add(1, std::memory_order_relaxed);
                // Taken once, before any reaction; a change applies from the next press.
                const PressOptions options = m_path.options();
                Inbox::Entry& line = m_batch.back();
                line.press = id;
                line.button = char(b);
                line.readAtNs = m_readAtNs;
                line.question = options.question;
                // Its line first, so that no outcome of it can come before it.
                m_path.inbox->stage(m_batch);
                handlePress(makePress(id, b, m_readAt, m_readAtNs, options.question), options);
            }
        }
        m_path.inbox->add(m_batch);
    }

    // Into a flood when the main thread is far behind: plain bytes are counted, and presses
    // too once they alone keep it that far behind (a stuck button); out of it once it has
    // caught up by half. A burst is told at least every burstLength, so the log goes on
    // showing that bytes come.
    void updateFlooding() {
        const size_t backlog = m_path.inbox->backlog();
        if (backlog >= Inbox::floodBacklog)
            m_flooding = true;
        if (backlog >= Inbox::pressFloodBacklog)
            m_pressFlooding = true;
        if (m_pressFlooding && backlog < Inbox::pressFloodBacklog / 2) {
            flushBurst();
            m_pressFlooding = false;
        }
        if (m_flooding && backlog < Inbox::floodBacklog / 2) {
            flushBurst();
            m_flooding = false;
        } else if (m_burst.lines > 0 &&
                   m_readAtNs - m_burst.firstAtNs >= burstLength.count() * 1'000'000) {
            flushBurst();
        }
    }

    void countInBurst(unsigned char b, bool press) {
        if (m_burst.lines == 0) {
            m_burst.firstAt = m_readAt;
            m_burst.firstAtNs = m_readAtNs;
        }
        ++m_burst.lines;
        if (press && m_burst.presses++ == 0) {
            m_burst.firstButton = b;
            m_burst.firstPressAt = m_readAt;
            m_burst.firstPressAtNs = m_readAtNs;
        }
    }

    // One line for the bytes of the burst, at their place; its presses end as one outcome, in
    // their turn, none of them sent: by now they would reach the server late.
    void flushBurst() {
        if (m_burst.lines == 0)
            return;
        QString text = QStringLiteral("%1 lines not shown: the device sends faster than they can "
                                      "be shown")
                           .arg(m_burst.lines);
        if (m_burst.presses > 0)
            text += QStringLiteral(" (%1 of them presses)").arg(m_burst.presses);
        m_batch.push_back({Inbox::Entry::What::line,
                           m_session->generation,
                           {text, LogEntryType::info},
                           m_burst.firstAt});
        if (m_burst.presses > 0) {
            const quint64 first =
                m_path.nextPressId.fetch_add(m_burst.presses, std::memory_order_relaxed);
            m_path.inbox->stage(m_batch);
            const PressOptions options = m_path.options();
            m_path.notifier->notSentRun(makePress(first, m_burst.firstButton, m_burst.firstPressAt,
                                                  m_burst.firstPressAtNs, options.question),
                                        m_burst.presses, options.makeApiRequest);
        }
        m_burst = {};
    }

    Press makePress(quint64 id, unsigned char button, const QDateTime& readAt, qint64 readAtNs,
                    quint64 question) {
        return {id,
                button == '1' ? QStringLiteral("1") : QStringLiteral("2"),
                m_session->port,
                readAt,
                readAtNs,
                m_session->generation,
                m_path.runId + '-' + QByteArray::number(id),
                question};
    }

    // "Received: 'c' (0xhh)" with c the Latin-1 reading of the byte, as plain text. Built in
    // one allocation: this runs for every byte.
    static QString receivedLine(unsigned char b) {
        static constexpr char16_t digits[] = u"0123456789abcdef";
        return u"Received: '" % plainByte(b) % u"' (0x" % QChar(digits[b >> 4]) %
               QChar(digits[b & 0xf]) % u')';
    }

    void handlePress(const Press& press, const PressOptions& options) {
        // The request first: starting the sound wakes the sound thread, which the request
        // need not wait for; the chime starts a few microseconds later.
        if (!options.makeApiRequest)
            m_path.notifier->notSent(press);
        else if (options.urlBase.isEmpty())
            m_path.notifier->notify(
                press, {},
                {QStringLiteral("Invalid URL: ") + options.urlText + press.character,
                 LogEntryType::error},
                &m_session->cancellation);
        else
            m_path.notifier->notify(press, options.urlBase + press.character.toLatin1(), {},
                                    &m_session->cancellation);
        if (options.playSound && options.sound)
            options.sound->play();
    }

    void endOfConnection(Inbox::Entry::What what, const QString& error) {
        flushBurst();
        m_path.inbox->stage(m_batch);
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
    // Bytes counted while the main thread is far behind, not yet told.
    struct Burst {
        quint64 lines = 0;
        quint64 presses = 0;
        QDateTime firstAt;
        qint64 firstAtNs = 0;
        unsigned char firstButton = 0;
        QDateTime firstPressAt;
        qint64 firstPressAtNs = 0;
    } m_burst;
    bool m_flooding = false;      // plain bytes are counted, not shown
    bool m_pressFlooding = false; // and presses too
    bool m_quiet = false;         // the last wait ended for a pause in a flood
};

} // namespace

QString SerialPortManager::startReading(const QString& port) {
    takeSoundChoice(); // ready for the first press
    auto session = std::make_shared<ReadSession>();
    if (session->cancellation.wakeFd() < 0)
        return systemErrorText(errno);
    session->fd = ::fcntl(m_fileDescriptor, F_DUPFD_CLOEXEC, 0);
    if (session->fd < 0)
        return systemErrorText(errno);
    session->path = m_pressPath;
    session->port = port;
    session->generation = m_readGeneration + 1;
    if (!startBackgroundTask("tapwarden-read", [session] {
            ReadLoop(session).run();
            session->markEnded();
        })) {
        ::close(session->fd);
        return QStringLiteral("no thread could be started");
    }
    m_readGeneration = session->generation;
    m_keepReading = true;
    m_readTask = std::move(session);
    return {};
}

#pragma once

#include "reactions/PressOutcome.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class CancellationToken;

// Reports presses to the game server with one GET each, through libcurl, on a thread of its
// own. Presses are sent strictly one at a time, in the order they were handed in, over a
// connection kept alive between them, so the server always hears them in press order. Every
// press handed in ends with exactly one outcome.
//
// notify() may be called from any thread and never waits for the network: when nothing is in
// flight it sends the request on the calling thread at once (a press then costs no thread
// wake before it is on the wire), otherwise the press waits in a bounded queue. The notifier's
// thread takes the answers and sends whatever waits next.
class ServerNotifier {
public:
    // Called once per press, in press order, with the notifier's lock held, on whichever thread
    // settled it (the caller of notify() or cancelAll(), or the notifier's thread). It must not
    // call back into the notifier.
    using Deliver = std::function<void(NotificationOutcome)>;

    // A reply body larger than this is not an answer: a server that streams for ever would
    // otherwise grow the buffer without bound.
    static constexpr qsizetype maxBodySize = 1024 * 1024;
    // Presses waiting behind the one in flight; a press beyond them fails at once.
    static constexpr qsizetype maxWaiting = 256;

    // `transferTimeout`: how long one request may take in all before it is given up ("-> Fetch
    // failed: The request timed out.").
    ServerNotifier(std::chrono::milliseconds transferTimeout, Deliver deliver);
    // Stops: every press still queued or in flight ends as cancelled.
    ~ServerNotifier();
    ServerNotifier(const ServerNotifier&) = delete;
    ServerNotifier& operator=(const ServerNotifier&) = delete;

    // prefix + "/api/v1/usbserial/" + character, joined verbatim.
    static QString notificationUrl(const QString& prefix, const QString& character);

    // Reports `press` with a GET to `url` (fully encoded, http or https). With an empty `url`
    // nothing is sent and the press ends, in its turn, with `invalidUrlLine`. If `stopped` is
    // given and already cancelled, nothing is sent and the press ends as cancelled.
    void notify(const Press& press, const QByteArray& url, const LogLine& invalidUrlLine = {},
                const CancellationToken* stopped = nullptr);

    // Every press queued or in flight ends as cancelled ("-> Fetch failed: Operation
    // canceled"), in press order, before this returns. Later presses are sent as usual.
    void cancelAll();

    // Ends the notifier's thread; every press still there, and every press handed in later,
    // ends as cancelled. The destructor does this too.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

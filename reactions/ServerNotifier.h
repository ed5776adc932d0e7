#pragma once

#include "base/PressOutcome.h"
#include "reactions/NotifierLimits.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class CancellationToken;

// Reports presses to the game server with one GET each, through libcurl, on a thread of its
// own. Presses are sent strictly one at a time, in the order they were handed in, over a
// connection kept alive between them, so the server always hears them in press order. Every
// press handed in ends with exactly one outcome, delivered in press order.
//
// The calls below may come from any thread and never wait for the network or for the
// notifier's thread: a press is handed over under a lock held only for that. When nothing is
// in flight or waiting and the kept connection is open and idle, the caller sends the request
// itself (a press then costs no thread wake before it is on the wire); anything that may take
// what the server decides (connection set-up, name lookup, TLS, reading the answer) happens on
// the notifier's thread.
class ServerNotifier {
public:
    // Setup::delivered follows it, with no lock held.
    using Deliver = notifier::Deliver;
    static constexpr qsizetype maxBodySize = notifier::maxBodySize;
    static constexpr qsizetype maxWaiting = notifier::maxWaiting;

    struct Setup {
        // A PEM file of the certificate authorities to trust; empty: the system's.
        QByteArray certificateAuthorities{};
        // Told once, on the notifier's thread, when this libcurl cannot do all that is asked.
        std::function<void(const QString&)> problem{};
        // Called with no lock held after one or more outcomes were delivered, on the thread
        // that delivered them: the place to wake whoever takes them.
        std::function<void()> delivered{};
    };

    // `deadline`: how long after its read a press may take, waiting and in flight together,
    // before it is given up ("-> Fetch failed: The request timed out."); a press past it is
    // never sent.
    ServerNotifier(std::chrono::milliseconds deadline, Deliver deliver, Setup setup);
    ServerNotifier(std::chrono::milliseconds deadline, Deliver deliver);
    // Stops: every press still queued or in flight ends as cancelled.
    ~ServerNotifier();
    ServerNotifier(const ServerNotifier&) = delete;
    ServerNotifier& operator=(const ServerNotifier&) = delete;

    // prefix + "/api/v1/usbserial/" + character, joined verbatim.
    static QString notificationUrl(const QString& prefix, const QString& character);

    // Reports `press` with a GET to `url` (fully encoded, http or https), with the press's key as
    // its Idempotency-Key header. With an empty `url` nothing is sent and the press ends, in its
    // turn, with `invalidUrlLine`. If `stopped` is given and already cancelled, nothing is sent
    // and the press ends as cancelled.
    void notify(const Press& press, const QByteArray& url, const LogLine& invalidUrlLine = {},
                const CancellationToken* stopped = nullptr);
    // A press with requests off: it ends as notSent, in its turn.
    void notSent(const Press& press);
    // `count` presses from `first` on (consecutive ids) that came faster than they could be
    // handled: none is sent, and they end as one outcome, in their turn.
    void notSentRun(const Press& first, quint64 count, bool requestsOn);

    // Every press queued or in flight ends as cancelled, in press order, before this returns.
    // Later presses are sent as usual.
    void cancelAll();

    // Ends the notifier's thread; every press still there, and every press handed in later,
    // ends as cancelled. The destructor does this too.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

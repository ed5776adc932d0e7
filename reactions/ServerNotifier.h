#pragma once

#include "manager/LogEntry.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>
#include <unordered_map>

class QNetworkAccessManager;
class QNetworkReply;

// Reports one button press to the game server with a GET and turns the outcome into at most
// one log line. Main thread only.
class ServerNotifier : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(std::optional<LogLine>)>;

    // A reply body larger than this is abandoned as unusable: a server that streams for ever
    // would otherwise grow the buffer without bound, and the inactivity timeout never fires
    // while bytes keep coming.
    static constexpr qint64 maxBodySize = 1024 * 1024;

    // `transferTimeout`: how long a request may go without any progress before it is given up
    // ("-> Fetch failed: The request timed out."). The HTTP client itself never gives up.
    explicit ServerNotifier(std::chrono::milliseconds transferTimeout, QObject* parent = nullptr);
    ~ServerNotifier() override;

    // prefix + "/api/v1/usbserial/" + character, joined verbatim.
    static QString notificationUrl(const QString& prefix, const QString& character);

    // Sends one GET to `urlText`, or none when the text does not parse as a URL. `done` is called
    // once on the main thread with the line to log, or with nothing when the outcome is silent;
    // if the notifier is destroyed first, `done` is dropped without being called.
    //
    // When nothing is sent ("Invalid URL: ..."), `done` runs before notify() returns and the
    // result is nullptr. Otherwise the result is the reply in flight, for cancel(); it is valid
    // only until `done` has run, so drop it there.
    //
    // `cancelled`: the caller's request has been cancelled before it started; nothing is sent
    // and `done` gets the client's cancellation line at once, as a request cancelled in flight
    // would.
    QNetworkReply* notify(const QString& urlText, Done done, bool cancelled = false);

    // Cancels a request in flight: its `done` gets "-> Fetch failed: " + the cancellation text,
    // before cancel() returns. Does nothing for nullptr or a request that has already ended.
    static void cancel(QNetworkReply* reply);

private:
    void onMetaDataChanged(QNetworkReply* reply);
    void onReadyRead(QNetworkReply* reply);
    void onFinished(QNetworkReply* reply);
    // Ends a notification: `done` gets `line`, and the reply is let go (which stops a transfer
    // still running without reporting it as a failure).
    void settle(QNetworkReply* reply, std::optional<LogLine> line);

    QNetworkAccessManager* m_network;
    std::chrono::milliseconds m_transferTimeout;
    std::unordered_map<QNetworkReply*, Done> m_pending;
};

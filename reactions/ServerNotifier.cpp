#include "reactions/ServerNotifier.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

// Set on a reply by cancel(). The client reports its own transfer timeout with the same error
// code and text as an abort, so this is what tells a cancellation from a timeout.
constexpr char cancelledProperty[] = "tapwardenCancelled";
// Set once a notification has its outcome; cancel() leaves such a reply alone.
constexpr char settledProperty[] = "tapwardenSettled";

LogLine fetchFailed(const QString& description) {
    return {QStringLiteral("-> Fetch failed: ") + description, LogEntryType::error};
}

LogLine serverError(int status) {
    return {QStringLiteral("-> Server error: HTTP ") + QString::number(status),
            LogEntryType::error};
}

bool isRedirect(int status) {
    return status >= 300 && status < 400;
}

// A JSON number with an integral value that a qint64 holds exactly; 2.5, 1e300, "3" are not.
std::optional<qint64> integralNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    // toInteger() falls back to its argument when the number is not exactly a qint64, and only
    // then do two different fallbacks give different results.
    const qint64 number = value.toInteger(0);
    if (number != value.toInteger(1))
        return std::nullopt;
    return number;
}

std::optional<LogLine> notifiedLine(const QByteArray& body) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue player = object.value(QStringLiteral("player"));
    const std::optional<qint64> clients =
        integralNumber(object.value(QStringLiteral("clientsNotified")));
    if (!player.isString() || !clients)
        return std::nullopt;
    return LogLine{QStringLiteral("-> Server notified: player ") + player.toString() +
                       QStringLiteral(" (") + QString::number(*clients) +
                       QStringLiteral(" SSE clients)"),
                   LogEntryType::apiResponse};
}

// Qt's HTTP client normalises the path of the request line, and Qt 6.4 turns a leading "//"
// (a prefix ending in "/") into "/". The path is meant to go out as written, so where one more
// leading "/" makes the normalised path come out as written, it is added. Whatever else Qt would
// change ("." and ".." segments) is left to it.
QUrl asWritten(const QUrl& url) {
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return url;
    const QUrl::FormattingOptions pathOnly = QUrl::RemoveScheme | QUrl::RemoveAuthority |
                                             QUrl::RemoveQuery | QUrl::RemoveFragment |
                                             QUrl::FullyEncoded;
    const QByteArray written = url.toEncoded(pathOnly);
    if (url.toEncoded(pathOnly | QUrl::NormalizePathSegments) == written)
        return url;
    QUrl padded = url;
    padded.setPath(u'/' + url.path(QUrl::FullyEncoded), QUrl::TolerantMode);
    return padded.toEncoded(pathOnly | QUrl::NormalizePathSegments) == written ? padded : url;
}

// The outcome of a reply that the client has finished.
std::optional<LogLine> finishedOutcome(QNetworkReply* reply) {
    if (reply->property(cancelledProperty).toBool())
        return fetchFailed(reply->errorString());

    const QNetworkReply::NetworkError error = reply->error();
    const auto failure = [&] {
        // Nothing else of ours aborts a reply, so any other cancellation is the client's
        // transfer timeout.
        if (error == QNetworkReply::OperationCanceledError)
            return fetchFailed(QStringLiteral("The request timed out."));
        return fetchFailed(reply->errorString());
    };

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP response: the request failed, or another scheme (file:) answered.
        if (error != QNetworkReply::NoError)
            return failure();
        return serverError(0);
    }
    // The client turns statuses like 404 into errors of its own; the status is what counts.
    if (status.toInt() != 200)
        return serverError(status.toInt());
    if (error != QNetworkReply::NoError)
        return failure(); // the body broke off or stalled after the status line
    if (reply->bytesAvailable() > ServerNotifier::maxBodySize)
        return std::nullopt;
    return notifiedLine(reply->readAll());
}

} // namespace

ServerNotifier::ServerNotifier(std::chrono::milliseconds transferTimeout, QObject* parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this)),
      m_transferTimeout(transferTimeout) {}

ServerNotifier::~ServerNotifier() {
    // Tearing down the client aborts its replies, which would report "Operation canceled".
    // Requests still in flight end unreported instead: their `done` is destroyed uncalled.
    for (auto& [reply, done] : m_pending)
        reply->disconnect(this);
    m_pending.clear();
    delete m_network;
}

QString ServerNotifier::notificationUrl(const QString& prefix, const QString& character) {
    return prefix + QStringLiteral("/api/v1/usbserial/") + character;
}

QNetworkReply* ServerNotifier::notify(const QString& urlText, Done done, bool cancelled) {
    // Strict: the tolerant default would quietly percent-escape a space and send the request.
    const QUrl url(urlText, QUrl::StrictMode);
    if (!url.isValid()) {
        done(LogLine{QStringLiteral("Invalid URL: ") + urlText, LogEntryType::error});
        return nullptr;
    }
    if (cancelled) {
        // The client's own wording for an aborted request; starting one just to abort it could
        // still reach the server, since the client sends from a thread of its own.
        done(fetchFailed(QCoreApplication::translate("QNetworkReply", "Operation canceled")));
        return nullptr;
    }

    QNetworkRequest request(asWritten(url));
    request.setTransferTimeout(static_cast<int>(m_transferTimeout.count()));
    QNetworkReply* reply = m_network->get(request);
    m_pending.emplace(reply, std::move(done));
    connect(reply, &QNetworkReply::metaDataChanged, this,
            [this, reply] { onMetaDataChanged(reply); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onReadyRead(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
    return reply;
}

void ServerNotifier::cancel(QNetworkReply* reply) {
    if (!reply || reply->isFinished() || reply->property(settledProperty).toBool())
        return;
    reply->setProperty(cancelledProperty, true);
    reply->abort();
}

void ServerNotifier::onMetaDataChanged(QNetworkReply* reply) {
    // The body of any status but 200 is never looked at, so there is no point waiting for it.
    // Redirects are left to the client, which follows them by default.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200 && !isRedirect(status.toInt()))
        settle(reply, serverError(status.toInt()));
}

void ServerNotifier::onReadyRead(QNetworkReply* reply) {
    if (reply->bytesAvailable() <= maxBodySize)
        return;
    // Not a usable body, however it would end. (A non-HTTP answer stays what it is.)
    const bool isHttp = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    settle(reply, isHttp ? std::nullopt : std::optional<LogLine>(serverError(0)));
}

void ServerNotifier::onFinished(QNetworkReply* reply) {
    settle(reply, finishedOutcome(reply));
}

void ServerNotifier::settle(QNetworkReply* reply, std::optional<LogLine> line) {
    const auto it = m_pending.find(reply);
    if (it == m_pending.end())
        return;
    Done done = std::move(it->second);
    m_pending.erase(it);
    reply->disconnect(this);
    reply->setProperty(settledProperty, true);
    // Deleting a reply still in flight stops its transfer without raising an error on it, which
    // abort() would do (and Qt warns about a second error on a reply that already has one).
    reply->deleteLater();
    // Last, so that `done` may safely start the next notification.
    done(std::move(line));
}

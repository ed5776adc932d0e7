#include "reactions/ServerAnswer.h"

#include "base/OutsideText.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>

namespace {

using Kind = NotificationOutcome::Kind;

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

// The outcome of a complete answer with status 200.
void settleAnswer(NotificationOutcome& outcome, const QByteArray& body, bool cut) {
    outcome.kind = Kind::notified;
    if (!cut) {
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
        if (parseError.error == QJsonParseError::NoError && document.isObject()) {
            const QJsonObject object = document.object();
            const QJsonValue player = object.value(QStringLiteral("player"));
            const std::optional<qint64> clients =
                integralNumber(object.value(QStringLiteral("clientsNotified")));
            if (player.isString() && clients) {
                outcome.player = plainText(player.toString(), maxPlayerNameLength);
                outcome.clients = *clients;
                outcome.lines.append({QStringLiteral("-> Server notified: player ") +
                                          outcome.player + QStringLiteral(" (") +
                                          QString::number(*clients) +
                                          QStringLiteral(" SSE clients)"),
                                      LogEntryType::apiResponse});
                return;
            }
        }
    }
    // The server took the press but said something else: shown, never swallowed.
    const QString text = QString::fromUtf8(body);
    outcome.lines.append(
        {QStringLiteral("-> Server answered: ") +
             (text.isEmpty() ? QStringLiteral("(empty)") : plainText(text, answer::shownLength)),
         LogEntryType::apiResponse});
}

// The server's own reason in the body of an answer other than 200, if it gives one: the string
// "error" or "message" of a JSON object, or a short plain text.
std::optional<QString> serverReason(const QByteArray& body, bool cut) {
    if (body.trimmed().isEmpty())
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error == QJsonParseError::NoError) {
        if (!document.isObject())
            return std::nullopt;
        for (const char* key : {"error", "message"}) {
            const QJsonValue value = document.object().value(QLatin1String(key));
            if (value.isString() && !value.toString().trimmed().isEmpty())
                return plainText(value.toString().trimmed(), answer::shownLength);
        }
        return std::nullopt;
    }
    const QString text = QString::fromUtf8(body).trimmed();
    // An error page is markup, and a long text is not a reason.
    if (cut || text.size() > answer::shownLength || text.startsWith(u'<') ||
        text.startsWith(u'{') || text.startsWith(u'['))
        return std::nullopt;
    return plainText(text, answer::shownLength);
}

void settleServerError(NotificationOutcome& outcome, int status, const QByteArray& body, bool cut) {
    outcome.kind = Kind::serverError;
    outcome.httpStatus = status;
    outcome.lines.append(
        {QStringLiteral("-> Server error: HTTP ") + QString::number(status), LogEntryType::error});
    if (const auto reason = serverReason(body, cut))
        outcome.lines.append({QStringLiteral("-> ") + *reason, LogEntryType::error});
}

} // namespace

void answer::settle(NotificationOutcome& outcome, int status, const QByteArray& body, bool cut) {
    if (status == 200)
        settleAnswer(outcome, body, cut);
    else
        settleServerError(outcome, status, body, cut);
}

/*
 * Shows up to two warnings in one label, the first about the box's connection and the second about
 * the server. refresh() builds them anew from the manager's present state and from m_server, the
 * failure of the latest report. The manager's signals and takeOutcome() all end in refresh(), so
 * none of them has to work out what the label should say.
 */
#include "app/BoardStatus.h"

#include "app/Appearance.h"
#include "base/PressOutcome.h"
#include "manager/SerialPortManager.h"
#include "reactions/UrlPrefix.h"

#include <QAccessible>

BoardStatus::BoardStatus(const SerialPortManager& manager, QWidget* parent)
    : QLabel(parent), m_manager(manager) {
    setObjectName(QStringLiteral("boardStatus"));
    setAccessibleName(tr("Board status"));
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
    setMargin(2);
    const SerialPortManager* m = &manager;
    for (auto signal :
         {&SerialPortManager::isConnectedChanged, &SerialPortManager::isReconnectingChanged})
        QObject::connect(m, signal, this, &BoardStatus::refresh);
    // Another server, or none: what the last one did no longer says anything.
    for (auto signal :
         {&SerialPortManager::urlPrefixChanged, &SerialPortManager::makeApiRequestChanged})
        QObject::connect(m, signal, this, [this] {
            m_server.clear();
            refresh();
        });
    // The signals tell only of later changes, so the state at construction is read here.
    refresh();
}

QString BoardStatus::failureText(const NotificationOutcome& outcome) {
    switch (outcome.kind) {
    case NotificationOutcome::Kind::serverError:
        return tr("Server error %1").arg(outcome.httpStatus);
    case NotificationOutcome::Kind::failed:
        return tr("Server not reachable");
    case NotificationOutcome::Kind::notified:
    case NotificationOutcome::Kind::cancelled:
    case NotificationOutcome::Kind::notSent:
        break;
    }
    return {};
}

void BoardStatus::takeOutcome(const NotificationOutcome& outcome) {
    // A press cancelled by a disconnect says nothing of the server.
    if (outcome.kind == NotificationOutcome::Kind::cancelled)
        return;
    // A press that was notified or not sent gives an empty text, which clears an earlier failure.
    const QString failure = failureText(outcome);
    // Two reports failing alike change nothing, but a 503 after a 500 gives another text and goes
    // on.
    if (failure == m_server)
        return;
    m_server = failure;
    refresh();
}

void BoardStatus::refresh() {
    QStringList lines;
    bool severe = false;
    // Reconnecting alone leaves `severe` false and gets the caution colour; a server warning added
    // below turns the whole label to the severe one.
    if (m_manager.isReconnecting()) {
        lines << tr("Box away: reconnecting");
    } else if (!m_manager.isConnected()) {
        lines << tr("Box not connected");
        severe = true;
    }
    if (m_manager.makeApiRequest()) {
        // An unusable prefix takes precedence over the latest failure, and with requests off
        // neither is mentioned.
        if (!checkUrlPrefix(m_manager.urlPrefix()).problem.isEmpty()) {
            lines << tr("Presses not reported: the URL prefix cannot be used");
            severe = true;
        } else if (!m_server.isEmpty()) {
            lines << tr("%1: presses not reaching the game").arg(m_server);
            severe = true;
        }
    }
    // One line where it fits, the board's height being for the teams.
    const QString said = lines.join(QStringLiteral(" \u00b7 "));
    m_severe = severe;
    QPalette colours = palette();
    colours.setColor(QPalette::Window,
                     severe ? Appearance::warningColor() : Appearance::cautionColor());
    colours.setColor(QPalette::WindowText, severe ? QColor(Qt::white) : QColor(Qt::black));
    setPalette(colours);
    // Stopping at an unchanged text keeps signals that alter nothing shown from repeating the
    // layout signal and the spoken alert.
    if (said == text())
        return;
    setText(said);
    setVisible(!said.isEmpty());
    // Sent after the text and visibility are set, so that a receiver measuring the label finds its
    // new state.
    emit shownChanged();
    if (!said.isEmpty()) {
        // As the lamp of a lockout system that is not armed.
        QAccessibleEvent alert(this, QAccessible::Alert);
        QAccessible::updateAccessibility(&alert);
    }
}

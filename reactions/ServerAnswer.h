#pragma once

#include "base/PressOutcome.h"

#include <QByteArray>
#include <QString>

// What the game server's answer to a press says, as the press's outcome and log lines.
namespace answer {

// How much of an unexpected answer the log shows.
constexpr qsizetype shownLength = 200;

// Settles `outcome` by an answer with the final HTTP `status`: 200 with {"player": text,
// "clientsNotified": integer} is notified (the name as plain text, at most maxPlayerNameLength
// characters of it), any other 200 is shown as it came ("-> Server
// answered: ..."), any other status is a server error with the server's own reason where its
// body gives one. `body` is what was kept of the answer's body; `cut` says it is not all of it
// (too long, or the connection ended early).
void settle(NotificationOutcome& outcome, int status, const QByteArray& body, bool cut);

} // namespace answer

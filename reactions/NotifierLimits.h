#pragma once

#include "base/PressOutcome.h"

#include <QtGlobal>

#include <functional>

// What the notifier's parts (its queue, its transfer, the notifier itself) agree on.
namespace notifier {

// Called once per press, in press order, on whichever thread settled it, with the notifier's
// hand-off lock held: it must be short (a push, no thread wake) and must not call back into the
// notifier.
using Deliver = std::function<void(NotificationOutcome)>;

// A reply body larger than this is not an answer: a server that streams for ever would
// otherwise grow the buffer without bound.
inline constexpr qsizetype maxBodySize = 1024 * 1024;
// Presses waiting behind the one in flight; a press beyond them is not sent, and says so in its
// turn.
inline constexpr qsizetype maxWaiting = 256;

} // namespace notifier

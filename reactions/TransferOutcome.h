#pragma once

#include "base/PressOutcome.h"
#include "reactions/HttpTransfer.h"

// What a press's transfer came to, as its outcome and log lines: read outside every lock the read
// thread takes, on the notifier's thread (and by the fuzzers, from their own transfers).
NotificationOutcome outcomeOf(const HttpTransfer::Result& transfer);

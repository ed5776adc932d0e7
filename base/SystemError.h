#pragma once

#include <QString>

// The system's message for `error` (an errno value), from any thread.
QString systemErrorText(int error);

#pragma once

#include "base/LogEntry.h"

#include <QString>

// Writes `entries` to `path` as saved lines (savedLine()), one a line, replacing the file only
// once all of it is written: a failure leaves any file already there as it was. False with the
// reason in `error` when it could not.
bool writeLogFile(const QString& path, const LogEntries& entries, QString* error);

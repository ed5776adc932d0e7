#pragma once

#include <QString>

// The sentence a quiz host reads for a failed request, after "-> Fetch failed: ": libcurl's
// result `code`, its error detail, and the system error behind it (0 if none).
QString fetchFailureText(int code, const QString& detail, int osErrno);

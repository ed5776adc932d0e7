#pragma once

#include <QString>

// The sentence a quiz host reads for a failed request, after "-> Fetch failed: ": libcurl's
// result `code`, its error detail (which may quote the server, so it is shown as plain text),
// the system error behind it (0 if none), and whether the request had followed a redirect.
QString fetchFailureText(int code, const QString& detail, int osErrno, bool redirected = false);

// The URL prefix check: whatever is typed, a prefix it lets through builds requests that the
// URL parser takes as they are (http or https, a host, no query or fragment to swallow the
// path), and its own result passes the check too.
#include "FuzzInput.h"

#include "reactions/UrlPrefix.h"

#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(inputBytes(data, size));
    const UrlPrefixCheck check = checkUrlPrefix(text);
    if (!check.problem.isEmpty())
        return 0;
    const QString& prefix = check.prefix;
    FUZZ_CHECK(prefix.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                   prefix.startsWith(QLatin1String("https://"), Qt::CaseInsensitive),
               "%s", qPrintable(prefix));
    const QUrl url(prefix + QStringLiteral("/api/v1/usbserial/1"), QUrl::StrictMode);
    FUZZ_CHECK(url.isValid(), "%s", qPrintable(prefix));
    FUZZ_CHECK(!url.host().isEmpty() && !url.hasQuery() && !url.hasFragment(), "%s",
               qPrintable(prefix));
    FUZZ_CHECK(url.path().endsWith(QLatin1String("/api/v1/usbserial/1")), "%s", qPrintable(prefix));
    const int port = url.port();
    FUZZ_CHECK(port == -1 || (port >= 1 && port <= 65535), "%s", qPrintable(prefix));
    const UrlPrefixCheck again = checkUrlPrefix(prefix);
    // Not the same prefix again, though: each check drops one trailing "/" of what it is given.
    FUZZ_CHECK(again.problem.isEmpty(), "%s", qPrintable(prefix));
    return 0;
}

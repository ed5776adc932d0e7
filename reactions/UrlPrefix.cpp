#include "reactions/UrlPrefix.h"

#include <QUrl>

UrlPrefixCheck checkUrlPrefix(const QString& text) {
    UrlPrefixCheck check;
    check.prefix = text.trimmed();
    if (check.prefix.endsWith(u'/'))
        check.prefix.chop(1);
    const QUrl url(check.prefix + QStringLiteral("/api/v1/usbserial/1"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        check.problem = QStringLiteral("not a valid address");
    else if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        check.problem = QStringLiteral("starts with http:// or https://");
    else if (url.hasQuery() || url.hasFragment())
        check.problem = QStringLiteral("has no ? or # part");
    return check;
}

#include "reactions/UrlPrefix.h"

#include <QUrl>

#include <optional>

namespace {

// The port of an http(s) URL text, as written: empty when there is none. Nothing if the
// authority cannot be split (an unclosed IPv6 bracket), which the parser then rejects.
std::optional<QStringView> portText(QStringView url) {
    QStringView authority = url.mid(url.indexOf(QLatin1String("://")) + 3);
    for (const char16_t end : {u'/', u'?', u'#'})
        if (const qsizetype at = authority.indexOf(QChar(end)); at >= 0)
            authority.truncate(at);
    authority = authority.mid(authority.lastIndexOf(u'@') + 1); // user info may hold a ':'
    if (authority.startsWith(u'[')) {
        const qsizetype close = authority.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        authority = authority.mid(close + 1);
        return authority.startsWith(u':') ? authority.mid(1) : QStringView();
    }
    const qsizetype colon = authority.lastIndexOf(u':');
    return colon < 0 ? QStringView() : authority.mid(colon + 1);
}

// The parser's own verdict on a port says only "invalid", and it takes port 0.
bool isUsablePort(QStringView port) {
    if (port.isEmpty())
        return true; // "host:" means the scheme's default
    for (const QChar c : port)
        if (c < u'0' || c > u'9')
            return false;
    bool ok = false;
    const int number = port.toInt(&ok);
    return ok && number >= 1 && number <= 65535;
}

QString problemOf(const QString& text) {
    if (text.size() > maxUrlPrefixLength)
        return QStringLiteral("is at most %1 characters long").arg(maxUrlPrefixLength);
    if (!text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return QStringLiteral("starts with http:// or https://");
    for (const QChar c : text)
        if (c.isSpace())
            return QStringLiteral("has no spaces");
    if (const auto port = portText(text); port && !isUsablePort(*port))
        return QStringLiteral("has a port from 1 to 65535");
    // Strict: the tolerant default would quietly percent-escape what it does not expect.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return QStringLiteral("is a well-formed URL");
    if (url.host().isEmpty())
        return QStringLiteral("names a host");
    if (url.hasQuery())
        return QStringLiteral("has no query (\u201c?\u2026\u201d)");
    if (url.hasFragment())
        return QStringLiteral("has no fragment (\u201c#\u2026\u201d)");
    return {};
}

} // namespace

UrlPrefixCheck checkUrlPrefix(const QString& text) {
    UrlPrefixCheck check;
    check.prefix = text.trimmed();
    check.problem = problemOf(check.prefix);
    // Requests append a path that starts with "/"; one more would send "//api/...". Only for a
    // usable prefix: "http://" less its slash would read as a host in the "Invalid URL: " line.
    if (check.problem.isEmpty() && check.prefix.endsWith(u'/'))
        check.prefix.chop(1);
    return check;
}

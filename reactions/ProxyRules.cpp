#include "reactions/ProxyRules.h"

#include <QUrl>

#include <arpa/inet.h>

ProxySettings ProxySettings::fromEnvironment() {
    const auto env = [](const char* lower, const char* upper) {
        QByteArray value = qgetenv(lower).trimmed();
        return value.isEmpty() ? qgetenv(upper).trimmed() : value;
    };
    ProxySettings s;
    s.http = env("http_proxy", "HTTP_PROXY");
    s.https = env("https_proxy", "HTTPS_PROXY");
    if (s.https.isEmpty())
        s.https = s.http;
    // This machine is never reached through a proxy, whatever no_proxy says.
    QByteArray noProxy = env("no_proxy", "NO_PROXY");
    if (noProxy.trimmed() == "*") {
        s.noProxy = "*";
    } else {
        s.noProxy = "localhost,127.0.0.0/8,::1";
        if (!noProxy.isEmpty())
            s.noProxy += ',' + noProxy;
    }
    return s;
}

QByteArray ProxySettings::proxyFor(const QByteArray& url) const {
    const QUrl parsed(QString::fromLatin1(url), QUrl::StrictMode);
    if (isLocalHost(parsed.host()))
        return {};
    return parsed.scheme() == QLatin1String("https") ? https : http;
}

bool isLocalHost(const QString& host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
        host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive))
        return true;
    const QByteArray text = host.toLatin1();
    in_addr v4{};
    if (::inet_pton(AF_INET, text.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.constData(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

#include "reactions/ProxyRules.h"

#include <QStringList>
#include <QUrl>

#include <cstring>

#include <arpa/inet.h>

ProxySettings ProxySettings::fromEnvironment() {
    const auto env = [](const char* lower, const char* upper) {
        QByteArray value = qgetenv(lower).trimmed();
        return value.isEmpty() ? qgetenv(upper).trimmed() : value;
    };
    ProxySettings s;
    s.http = env("http_proxy", "HTTP_PROXY");
    s.https = env("https_proxy", "HTTPS_PROXY");
    // Which of the two names was set, for the sentence of a proxy that fails.
    const auto from = [](const char* lower, const char* upper) {
        return QByteArray(qgetenv(lower).trimmed().isEmpty() ? upper : lower);
    };
    s.httpVariable = from("http_proxy", "HTTP_PROXY");
    s.httpsVariable = from("https_proxy", "HTTPS_PROXY");
    if (s.https.isEmpty()) {
        s.https = s.http;
        s.httpsVariable = s.httpVariable;
    }
    // This machine is never reached through a proxy, whatever no_proxy says, nor by a redirect
    // from an address that was proxied, where libcurl goes by the list: 127.0.0.1 written as an
    // IPv6 address too. libcurl 7.88 compares an IPv6 address with the list as text, the shorter
    // of the address as written and its usual form, so the list holds that form and the shortest
    // one ([::ffff:7f00:1]); no other IPv4 address in that form can be listed.
    QByteArray noProxy = env("no_proxy", "NO_PROXY");
    if (noProxy.trimmed() == "*") {
        s.noProxy = "*";
    } else {
        s.noProxy = "localhost,127.0.0.0/8,::1,::ffff:127.0.0.1,::ffff:7f00:1";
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

QByteArray ProxySettings::variableFor(const QByteArray& url) const {
    const QUrl parsed(QString::fromLatin1(url), QUrl::StrictMode);
    return parsed.scheme() == QLatin1String("https") ? httpsVariable : httpVariable;
}

bool proxyUsedFor(const QByteArray& proxy, const QByteArray& noProxy, const QByteArray& url) {
    if (proxy.isEmpty())
        return false;
    return !noProxyMatches(QUrl(QString::fromLatin1(url), QUrl::StrictMode).host(), noProxy);
}

namespace {

// `address` within `network`/`bits` (0: the whole address), both of the same family.
bool inNetwork(const QString& address, const QString& network, int bits) {
    const QByteArray a = address.toLatin1();
    const QByteArray n = network.toLatin1();
    unsigned char left[16] = {};
    unsigned char right[16] = {};
    const bool v6 = address.contains(u':');
    const int family = v6 ? AF_INET6 : AF_INET;
    const int size = v6 ? 16 : 4;
    if (::inet_pton(family, a.constData(), left) != 1 ||
        ::inet_pton(family, n.constData(), right) != 1)
        return false;
    if (bits == 0)
        bits = size * 8;
    if (bits < 0 || bits > size * 8)
        return false;
    const int whole = bits / 8;
    if (std::memcmp(left, right, size_t(whole)) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (left[whole] & mask) == (right[whole] & mask);
}

} // namespace

bool noProxyMatches(const QString& hostName, const QByteArray& list) {
    if (hostName.isEmpty() || list.isEmpty())
        return false;
    if (list == "*")
        return true;
    QString host = hostName;
    in_addr v4{};
    in6_addr v6{};
    const QByteArray text = host.toLatin1();
    const bool address = ::inet_pton(AF_INET, text.constData(), &v4) == 1 ||
                         ::inet_pton(AF_INET6, text.constData(), &v6) == 1;
    if (!address && host.endsWith(u'.'))
        host.chop(1);
    // Separated by commas, spaces or tabs, as libcurl reads it.
    QStringList tokens;
    for (const QByteArray& part : list.split(','))
        for (const QByteArray& word : part.simplified().split(' '))
            if (!word.isEmpty())
                tokens << QString::fromLatin1(word);
    for (QString token : std::as_const(tokens)) {
        if (address) {
            const qsizetype slash = token.indexOf(u'/');
            const int bits = slash < 0 ? 0 : token.mid(slash + 1).toInt();
            if (inNetwork(host, slash < 0 ? token : token.left(slash), bits))
                return true;
            continue;
        }
        if (token.endsWith(u'.'))
            token.chop(1);
        if (token.startsWith(u'.'))
            token.remove(0, 1);
        if (token.isEmpty())
            continue;
        if (host.compare(token, Qt::CaseInsensitive) == 0 ||
            (host.size() > token.size() && host.at(host.size() - token.size() - 1) == u'.' &&
             host.endsWith(token, Qt::CaseInsensitive)))
            return true;
    }
    return false;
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

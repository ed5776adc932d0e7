#include "reactions/ProxyRules.h"

#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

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
    // The host as libcurl reads it from the address it went to, which QUrl may read otherwise or
    // not at all.
    CURLU* parsed = curl_url();
    char* host = nullptr;
    QByteArray name;
    if (curl_url_set(parsed, CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host)
        name = host;
    curl_free(host);
    curl_url_cleanup(parsed);
    if (name.startsWith('[') && name.endsWith(']'))
        name = name.sliced(1, name.size() - 2);
    return !noProxyMatches(QString::fromUtf8(name), noProxy);
}

namespace {

// `a` and `b` the same but for the case of ASCII letters, as libcurl compares them.
bool sameText(QByteArrayView a, QByteArrayView b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// `address` within `network`/`bits`, both IPv4, as libcurl 7.88 reads them: 0 and 32 bits are
// the address alone, more than 32 nothing.
bool inNetwork(const QByteArray& address, const QByteArray& network, unsigned bits) {
    in_addr left{};
    in_addr right{};
    if (bits > 32 || ::inet_pton(AF_INET, address.constData(), &left) != 1 ||
        ::inet_pton(AF_INET, network.constData(), &right) != 1)
        return false;
    if (bits == 0 || bits == 32)
        return left.s_addr == right.s_addr;
    const uint32_t mask = 0xffffffffu << (32 - bits);
    return ((ntohl(left.s_addr) ^ ntohl(right.s_addr)) & mask) == 0;
}

} // namespace

bool noProxyMatches(const QString& hostName, const QByteArray& list) {
    if (hostName.isEmpty() || list.isEmpty())
        return false;
    if (list == "*")
        return true;
    QByteArray host = hostName.toUtf8();
    in_addr v4{};
    const bool address = ::inet_pton(AF_INET, host.constData(), &v4) == 1;
    if (!address && host.endsWith('.'))
        host.chop(1);
    // Names separated by commas, spaces and tabs, as libcurl reads the list.
    const auto separates = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
    for (qsizetype i = 0; i < list.size();) {
        while (i < list.size() && separates(list[i]))
            ++i;
        const qsizetype start = i;
        while (i < list.size() && !separates(list[i]))
            ++i;
        QByteArrayView token = QByteArrayView(list).sliced(start, i - start);
        if (token.isEmpty())
            continue;
        if (address) {
            // An IPv4 address, with an optional CIDR length read as libcurl's atoi() reads it
            // (glibc's: strtol() cut to an int).
            const qsizetype slash = token.indexOf('/');
            const QByteArray network = token.first(slash < 0 ? token.size() : slash).toByteArray();
            const QByteArray length =
                slash < 0 ? QByteArray() : token.sliced(slash + 1).toByteArray();
            const unsigned bits = unsigned(int(std::strtol(length.constData(), nullptr, 10)));
            if (token.size() < 128 && inNetwork(host, network, bits))
                return true;
            continue;
        }
        // Any other host, an IPv6 address too, as text: itself and the names under it.
        if (token.endsWith('.'))
            token.chop(1);
        if (token.startsWith('.'))
            token = token.sliced(1);
        const bool itself = token.size() == host.size() && sameText(token, host);
        const bool under = token.size() < host.size() &&
                           host[host.size() - token.size() - 1] == '.' &&
                           sameText(token, QByteArrayView(host).last(token.size()));
        if (itself || under)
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

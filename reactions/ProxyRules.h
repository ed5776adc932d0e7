#pragma once

#include <QByteArray>
#include <QString>

// The proxies of the usual environment variables. libcurl alone reads only some of them and
// would send even a request to this machine through the proxy.
struct ProxySettings {
    QByteArray http;  // http_proxy, else HTTP_PROXY
    QByteArray https; // https_proxy, else HTTPS_PROXY, else the http proxy
    // For libcurl's CURLOPT_NOPROXY: what no_proxy or NO_PROXY says, and this machine always.
    QByteArray noProxy;
    // The variables they came from, to name them where the proxy fails.
    QByteArray httpVariable;
    QByteArray httpsVariable;

    static ProxySettings fromEnvironment();

    // The proxy for a request to `url` (fully encoded), empty for none.
    QByteArray proxyFor(const QByteArray& url) const;
    // The variable that proxy came from.
    QByteArray variableFor(const QByteArray& url) const;
};

// Whether libcurl, given `proxy` and the no_proxy list `noProxy`, sends a request to `url`
// (fully encoded) through it.
bool proxyUsedFor(const QByteArray& proxy, const QByteArray& noProxy, const QByteArray& url);

// Whether `host` is one that a no_proxy list (`list`) sends straight, as libcurl 7.88 reads it:
// "*" for all; else names separated by commas, spaces or tabs, each matching itself and the
// names under it (a leading dot changes nothing), of any case of ASCII letters. An IPv4 host is
// matched by addresses with an optional CIDR length; an IPv6 one (as libcurl writes it, without
// brackets) only as text, as libcurl 7.88 compares it.
bool noProxyMatches(const QString& host, const QByteArray& list);

// A host that names this machine (localhost, 127/8, ::1): such a request goes straight to it.
bool isLocalHost(const QString& host);

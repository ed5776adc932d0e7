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

    static ProxySettings fromEnvironment();

    // The proxy for a request to `url` (fully encoded), empty for none.
    QByteArray proxyFor(const QByteArray& url) const;
};

// A host that names this machine (localhost, 127/8, ::1): such a request goes straight to it.
bool isLocalHost(const QString& host);

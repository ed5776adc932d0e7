#pragma once

#include <QString>

// Where a failed request had gone, beyond libcurl's result: enough for the sentence to point
// at the part that failed, the proxy, the server or the address a redirect led to.
struct FailureContext {
    // The proxy the request went through, as the variable gives it, and that variable's name
    // ("http_proxy"); empty when it went straight to the server.
    QString proxy{};
    QString proxyVariable{};
    // Where a redirect of the server's had sent the request when it failed; empty when the
    // request had not been redirected.
    QString redirectTarget{};
    // The request was sent and the answer that counts had not come whole: a failure then
    // happened while its headers were being read.
    bool readingAnswer = false;
};

// The sentence a quiz host reads for a failed request, after "-> Fetch failed: ": libcurl's
// result `code`, its error detail (which may quote the server, so it is shown as plain text),
// the system error behind it (0 if none), and where the request had gone.
QString fetchFailureText(int code, const QString& detail, int osErrno,
                         const FailureContext& context);
// The same with only whether the request had followed a redirect, to an address not known.
QString fetchFailureText(int code, const QString& detail, int osErrno, bool redirected = false);

// A proxy as the variable gives it, shown as host:port with libcurl's default port, without
// the user name and password it may hold.
QString shownProxy(const QString& proxy);

#include "reactions/FailureText.h"

#include "base/OutsideText.h"

#include <QUrl>

#include <curl/curl.h>

#include <cerrno>

namespace {

// How much of an address from the server a sentence quotes.
constexpr qsizetype shownAddressLength = 200;
// libcurl 8.6 and later say CURLE_TOO_LARGE for headers past their limit.
constexpr int curlTooLarge = 100;

// "host:port (from http_proxy)".
QString proxyPlace(const FailureContext& context) {
    QString text = shownProxy(context.proxy);
    if (!context.proxyVariable.isEmpty())
        text += QStringLiteral(" (from ") + plainText(context.proxyVariable) + u')';
    return text;
}

// The address a redirect led to, on one line and without a user name or password.
QString shownAddress(const QString& address) {
    const QUrl url(address);
    if (url.isValid())
        return plainText(url.toDisplayString(QUrl::RemoveUserInfo), shownAddressLength);
    // One QUrl will not take (libcurl takes a host that is no name, to fail when it looks it up):
    // its authority from after the last "@" it holds.
    const qsizetype scheme = address.indexOf(QLatin1String("://"));
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    qsizetype end = start;
    while (end < address.size() && address[end] != u'/' && address[end] != u'?' &&
           address[end] != u'#')
        ++end;
    const qsizetype at = end > start ? address.lastIndexOf(u'@', end - 1) : -1;
    const QString shown = at >= start ? address.left(start) + address.mid(at + 1) : address;
    return plainText(shown, shownAddressLength);
}

QString withDetail(const QString& sentence, const QString& detail) {
    return detail.isEmpty() ? sentence : sentence + QStringLiteral(" (") + detail + u')';
}

// libcurl 7.88 has no code of its own for headers past its limits: a single header line over
// 100 KiB is CURLE_OUT_OF_MEMORY with no detail, all of them over 300 KiB CURLE_RECV_ERROR.
bool headersTooLarge(int code, const QString& detail, const FailureContext& context) {
    return code == curlTooLarge ||
           (code == CURLE_OUT_OF_MEMORY && context.readingAnswer && detail.isEmpty()) ||
           (code == CURLE_RECV_ERROR &&
            detail.startsWith(QLatin1String("Too large response headers")));
}

// "CONNECT tunnel failed, response 502": the status the proxy answered with; 0 if it is not that.
int tunnelRefusal(const QString& detail) {
    const QLatin1String prefix("CONNECT tunnel failed, response ");
    return detail.startsWith(prefix) ? detail.mid(prefix.size()).toInt() : 0;
}

QString text(int code, const QString& detail, int osErrno, const FailureContext& context,
             bool redirected) {
    const bool viaProxy = !context.proxy.isEmpty();
    // A failure at the address a redirect led to: the server sent the press there.
    const QString target = context.redirectTarget.isEmpty()
                               ? QString()
                               : QStringLiteral("The server redirected to ") +
                                     shownAddress(context.redirectTarget) + QStringLiteral(", ");
    if (headersTooLarge(code, detail, context))
        return QStringLiteral("The server's answer has a header too large to read");
    switch (CURLcode(code)) {
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("The request timed out.");
    case CURLE_COULDNT_CONNECT:
        // Through a proxy, the connection that failed is the one to the proxy.
        if (viaProxy) {
            if (osErrno == ECONNREFUSED)
                return QStringLiteral("Connection refused: no proxy is listening at ") +
                       proxyPlace(context);
            if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH)
                return QStringLiteral("The proxy at ") + proxyPlace(context) +
                       QStringLiteral(" cannot be reached from this network");
            return QStringLiteral("Could not connect to the proxy at ") + proxyPlace(context);
        }
        if (!target.isEmpty()) {
            if (osErrno == ECONNREFUSED)
                return target + QStringLiteral("where no server is listening (connection refused)");
            if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH)
                return target + QStringLiteral("which cannot be reached from this network");
            return target + QStringLiteral("which could not be connected to");
        }
        if (osErrno == ECONNREFUSED)
            return QStringLiteral("Connection refused: no server is listening at that address");
        if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH)
            return QStringLiteral("The server cannot be reached from this network");
        return QStringLiteral("Could not connect to the server");
    case CURLE_COULDNT_RESOLVE_HOST:
        // The prefix is not to blame for an address the server sent the press to.
        if (!target.isEmpty())
            return target + QStringLiteral("which names a host that is not found");
        return QStringLiteral("Server not found: check the address in URL Prefix");
    case CURLE_COULDNT_RESOLVE_PROXY:
        if (viaProxy)
            return QStringLiteral("Proxy not found: check the proxy settings (") +
                   shownProxy(context.proxy) +
                   (context.proxyVariable.isEmpty()
                        ? QString()
                        : QStringLiteral(", from ") + plainText(context.proxyVariable)) +
                   u')';
        return QStringLiteral("Proxy not found: check the proxy settings");
    case CURLE_GOT_NOTHING:
        return QStringLiteral("Connection closed: the server hung up without answering");
    case CURLE_RECV_ERROR:
        // An https request through a proxy: the proxy would not open the way to the server.
        if (const int status = tunnelRefusal(detail); viaProxy && status != 0)
            return QStringLiteral("The proxy at ") + proxyPlace(context) +
                   QStringLiteral(" would not reach the server: it answered HTTP %1").arg(status);
        return QStringLiteral("Connection closed before the answer was complete");
    case CURLE_PARTIAL_FILE:
        return QStringLiteral("Connection closed before the answer was complete");
    case CURLE_SEND_ERROR:
        return QStringLiteral("Connection closed while the press was being sent");
    case CURLE_WEIRD_SERVER_REPLY:
        return QStringLiteral("The server's answer is not HTTP");
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The prefix is checked before any request; an address the server sent us to is not.
        if (!target.isEmpty())
            return target + QStringLiteral("which is not an http:// or https:// address");
        // Also what an answer with no status line (HTTP/0.9), or one libcurl will not take
        // ("HTTP/1.1 099"), gives.
        if (context.readingAnswer || detail.contains(QLatin1String("HTTP/0.9")))
            return QStringLiteral("The server's answer is not HTTP");
        if (redirected)
            return QStringLiteral(
                "The server redirected the press to an address that is not http:// or https://");
        return QStringLiteral("The address is not an http:// or https:// address");
    case CURLE_TOO_MANY_REDIRECTS:
        return QStringLiteral("The server redirected too many times");
    case CURLE_PEER_FAILED_VERIFICATION:
        if (!target.isEmpty())
            return withDetail(target + QStringLiteral("whose certificate is not trusted"), detail);
        return withDetail(QStringLiteral("The server's certificate is not trusted"), detail);
    case CURLE_SSL_CONNECT_ERROR:
        if (!target.isEmpty())
            return withDetail(
                target + QStringLiteral("where a secure connection could not be made"), detail);
        return withDetail(QStringLiteral("A secure connection could not be made"), detail);
    case CURLE_ABORTED_BY_CALLBACK:
        return QStringLiteral("Operation canceled");
    case CURLE_BAD_FUNCTION_ARGUMENT:
        // libcurl 7.88's result for a header line it cannot store (one folded onto no header,
        // one with a CR inside), and for a chunked body's trailer it cannot read.
        if (context.readingAnswer ||
            detail.startsWith(QLatin1String("Failed reading the chunked-encoded stream")))
            return QStringLiteral("The server's answer is not HTTP");
        [[fallthrough]];
    default:
        return withDetail(QString::fromUtf8(curl_easy_strerror(CURLcode(code))), detail);
    }
}

} // namespace

QString fetchFailureText(int code, const QString& rawDetail, int osErrno,
                         const FailureContext& context) {
    return text(code, plainText(rawDetail), osErrno, context, !context.redirectTarget.isEmpty());
}

QString fetchFailureText(int code, const QString& rawDetail, int osErrno, bool redirected) {
    return text(code, plainText(rawDetail), osErrno, {}, redirected);
}

QString shownProxy(const QString& proxy) {
    QString written = proxy.trimmed();
    if (!written.contains(QLatin1String("://")))
        written.prepend(QStringLiteral("http://")); // as libcurl reads one without a scheme
    const QUrl url(written);
    if (!url.isValid() || url.host().isEmpty()) {
        // Whatever it is, not the password it may hold.
        return plainText(written.mid(written.lastIndexOf(u'@') + 1), shownAddressLength);
    }
    // libcurl's default ports: 443 for an https:// proxy, 1080 for the others.
    const int port = url.port(
        url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 1080);
    const QString host = url.host().contains(u':') ? u'[' + url.host() + u']' : url.host();
    return plainText(host + u':' + QString::number(port), shownAddressLength);
}

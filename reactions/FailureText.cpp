#include "reactions/FailureText.h"

#include "base/OutsideText.h"

#include <curl/curl.h>

#include <cerrno>

QString fetchFailureText(int code, const QString& rawDetail, int osErrno, bool redirected) {
    const QString detail = plainText(rawDetail);
    switch (CURLcode(code)) {
    case CURLE_OPERATION_TIMEDOUT:
        return QStringLiteral("The request timed out.");
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ECONNREFUSED)
            return QStringLiteral("Connection refused: no server is listening at that address");
        if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH)
            return QStringLiteral("The server cannot be reached from this network");
        return QStringLiteral("Could not connect to the server");
    case CURLE_COULDNT_RESOLVE_HOST:
        return QStringLiteral("Server not found: check the address in URL Prefix");
    case CURLE_COULDNT_RESOLVE_PROXY:
        return QStringLiteral("Proxy not found: check the proxy settings");
    case CURLE_GOT_NOTHING:
        return QStringLiteral("Connection closed: the server hung up without answering");
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
        return QStringLiteral("Connection closed before the answer was complete");
    case CURLE_SEND_ERROR:
        return QStringLiteral("Connection closed while the press was being sent");
    case CURLE_WEIRD_SERVER_REPLY:
        return QStringLiteral("The server's answer is not HTTP");
    case CURLE_UNSUPPORTED_PROTOCOL:
        // Also what an HTTP/0.9 answer (no status line at all) gives.
        if (detail.contains(QLatin1String("HTTP/0.9")))
            return QStringLiteral("The server's answer is not HTTP");
        // The prefix is checked before any request; an address the server sent us to is not.
        if (redirected)
            return QStringLiteral(
                "The server redirected the press to an address that is not http:// or https://");
        return QStringLiteral("The address is not an http:// or https:// address");
    case CURLE_TOO_MANY_REDIRECTS:
        return QStringLiteral("The server redirected too many times");
    case CURLE_PEER_FAILED_VERIFICATION:
        return QStringLiteral("The server's certificate is not trusted") +
               (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
    case CURLE_SSL_CONNECT_ERROR:
        return QStringLiteral("A secure connection could not be made") +
               (detail.isEmpty() ? QString() : QStringLiteral(" (") + detail + u')');
    case CURLE_ABORTED_BY_CALLBACK:
        return QStringLiteral("Operation canceled");
    default: {
        const QString what = QString::fromUtf8(curl_easy_strerror(CURLcode(code)));
        return detail.isEmpty() ? what : what + QStringLiteral(" (") + detail + u')';
    }
    }
}

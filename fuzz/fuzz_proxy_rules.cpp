// The proxies of the environment, whatever its variables say: the proxy chosen for an address and
// the no_proxy list libcurl is given. This machine is never reached through a proxy, in any of its
// names, even by a redirect from an address that was proxied; where libcurl itself decides (a
// redirect's address), proxyUsedFor() decides as libcurl does, asked for real (it is given the
// list and a proxy, and the socket it asks for is refused: nothing is connected, and no name is
// looked up); and the proxy is shown without the user name and password it holds.
#include "CurlUrls.h"
#include "FuzzInput.h"

#include "base/OutsideText.h"
#include "reactions/FailureText.h"
#include "reactions/ProxyRules.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

const char* const variables[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                 "HTTPS_PROXY", "no_proxy",   "NO_PROXY"};

// The proxy libcurl is given when it is asked, and where it goes straight instead: both
// addresses, so that nothing is looked up.
constexpr char probeProxy[] = "http://127.0.0.2:9";
constexpr uint32_t probeProxyAddress = 0x7f000002;
constexpr uint32_t straightAddress = 0x7f000003;

// Whether libcurl, given a proxy and the list `noProxy`, sends a request to `url` through the
// proxy; none when it goes nowhere (it takes the address for no address at all).
std::optional<bool> libcurlUsesProxy(const QByteArray& url, const QByteArray& noProxy) {
    static CURL* const easy = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return curl_easy_init();
    }();
    static char straight[] = "::127.0.0.3:9"; // any host and port, reached at that address
    static curl_slist connectTo{straight, nullptr};
    std::optional<uint32_t> address;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PROXY, probeProxy);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.constData());
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, &connectTo);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &address);
    curl_easy_setopt(
        easy, CURLOPT_OPENSOCKETFUNCTION,
        +[](void* data, curlsocktype, curl_sockaddr* to) -> curl_socket_t {
            FUZZ_CHECK(to->family == AF_INET);
            const auto* in = reinterpret_cast<const sockaddr_in*>(&to->addr);
            *static_cast<std::optional<uint32_t>*>(data) = ntohl(in->sin_addr.s_addr);
            errno = ECONNREFUSED;
            return CURL_SOCKET_BAD;
        });
    curl_easy_perform(easy);
    if (!address)
        return std::nullopt;
    FUZZ_CHECK(*address == probeProxyAddress || *address == straightAddress, "%x", *address);
    return *address == probeProxyAddress;
}

// Names of this machine, as an address may write them, from the input's bytes.
QByteArray localHost(const uint8_t* b) {
    const QByteArray a = QByteArray::number(b[1]);
    const QByteArray rest = a + '.' + QByteArray::number(b[2]) + '.' + QByteArray::number(b[3]);
    const uint32_t low = uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    switch (b[0] % 16) {
    case 0:
        return "127." + rest;
    case 1:
        return "127." + QByteArray::number(low);
    case 2:
        return "0x7f." + rest;
    case 3:
        return "0177." + rest;
    case 4:
        return QByteArray::number(0x7f000000u | low);
    case 5:
        return "[::1]";
    case 6:
        return "[0:0:0:0:0:0:0:1]";
    // libcurl 7.88 compares an IPv6 address with the list as the text it writes it as, so of
    // the IPv4 addresses in that form only 127.0.0.1 can be listed.
    case 7:
        return "[::ffff:127.0.0.1]";
    case 8:
        return "[::FFFF:7f00:1]";
    case 9:
        return "localhost";
    case 10:
        return "LocalHost";
    case 11:
        return "localhost.";
    case 12:
        return "q" + a + ".localhost";
    case 13:
        return "[0::1]";
    case 14:
        return "127.0.0.1";
    default:
        return "[0:0:0:0:0:ffff:7f00:0001]";
    }
}

// The proxy as shown holds none of its user name and password: against the proxy shown without
// them, they add none of them.
void checkUserInfoLeftOut(const QByteArray& proxy) {
    const std::optional<UserInfo> info = userInfoOf(QString::fromUtf8(proxy));
    if (!info)
        return;
    const QString shown = shownProxy(QString::fromUtf8(proxy));
    const QString plain = shownProxy(info->rest);
    for (const QString& secret : info->secrets)
        for (const QString& form : {secret, plainText(secret)})
            if (!plain.contains(form))
                FUZZ_CHECK(!shown.contains(form), "%s shows %s", qPrintable(shown),
                           qPrintable(form));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    QByteArrayList fields = inputParts(data + 4, size - 4);
    fields.resize(7);
    for (int i = 0; i < 6; ++i) {
        if (fields[i].isEmpty())
            ::unsetenv(variables[i]);
        else
            ::setenv(variables[i], fields[i].constData(), 1);
    }
    const ProxySettings settings = ProxySettings::fromEnvironment();

    // This machine, straight, however it is named, whatever the lists say.
    FUZZ_CHECK(settings.noProxy == "*" || settings.noProxy.startsWith("localhost,127.0.0.0/8,::1"),
               "%s", settings.noProxy.constData());
    const QByteArray local = localHost(data);
    for (const char* scheme : {"http://", "https://"}) {
        const QByteArray url = scheme + local + ":8080/api/v1/usbserial/1";
        // libcurl is given a proxy for it (for a redirect's address, the first address's), and
        // the list: it goes straight.
        FUZZ_CHECK(libcurlUsesProxy(url, settings.noProxy) != true, "%s with %s", url.constData(),
                   settings.noProxy.constData());
        FUZZ_CHECK(!proxyUsedFor(probeProxy, settings.noProxy, url), "%s", url.constData());
    }

    // Any other address: proxyUsedFor() decides as libcurl does. The address as the transfer has
    // a redirect's: written by libcurl, and of a host it could connect to (a name of letters,
    // digits, dots, dashes and underscores, or an IPv6 address), not one it takes for no host at
    // all (with a "%" in it, say) but while a proxy is asked.
    const std::optional<QByteArray> written = writtenByLibcurl(
        ((data[0] & 0x80) ? "https://" : "http://") + fields[6] + "/api/v1/usbserial/1");
    const auto connectable = [](const QByteArray& host) {
        const bool v6 = host.startsWith('[') && host.endsWith(']');
        return !host.isEmpty() && std::all_of(host.begin(), host.end(), [&](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == '_' || (v6 && (c == ':' || c == '[' || c == ']'));
        });
    };
    if (written && connectable(hostByLibcurl(*written))) {
        const QByteArray& url = *written;
        const std::optional<bool> proxied = libcurlUsesProxy(url, settings.noProxy);
        // FUZZ_SHOW=1 tells what was decided for each input given.
        static const bool show = qEnvironmentVariableIsSet("FUZZ_SHOW");
        if (show)
            std::fprintf(stderr, "%s with no_proxy %s: proxy %s, libcurl %s\n", url.constData(),
                         settings.noProxy.constData(), settings.proxyFor(url).constData(),
                         !proxied   ? "takes it for no address"
                         : *proxied ? "proxies it"
                                    : "goes straight");
        if (proxied)
            FUZZ_CHECK(proxyUsedFor(probeProxy, settings.noProxy, url) == *proxied,
                       "%s with %s: libcurl %s", url.constData(), settings.noProxy.constData(),
                       *proxied ? "proxies it" : "goes straight");
    }

    // The proxy as a failure's sentence names it: plain text on one line, host and port only.
    for (const auto& [proxy, variable] : {std::pair(settings.http, settings.httpVariable),
                                          std::pair(settings.https, settings.httpsVariable)}) {
        if (proxy.isEmpty())
            continue;
        FUZZ_CHECK(qgetenv(variable.constData()).trimmed() == proxy, "%s", variable.constData());
        FailureContext context;
        context.proxy = QString::fromUtf8(proxy);
        context.proxyVariable = QString::fromUtf8(variable);
        for (const int code :
             {CURLE_COULDNT_CONNECT, CURLE_COULDNT_RESOLVE_PROXY, CURLE_RECV_ERROR}) {
            const QString sentence = fetchFailureText(
                code, QStringLiteral("CONNECT tunnel failed, response 502"), ECONNREFUSED, context);
            FUZZ_CHECK(plainText(sentence) == sentence, "%s", qPrintable(sentence));
            // 200 characters of the proxy at most, each written as an escape of six at most.
            FUZZ_CHECK(sentence.size() <= 1500, "%s", qPrintable(sentence));
            // The proxy, named as shownProxy() shows it.
            FUZZ_CHECK(sentence.contains(shownProxy(context.proxy)), "%s", qPrintable(sentence));
        }
        checkUserInfoLeftOut(proxy);
    }
    return 0;
}

// A failed request's sentence, from any libcurl result, detail (as long as libcurl's error
// buffer holds), system error, proxy and redirect target: plain text on one line of a bounded
// length, naming the proxy and the address a redirect led to without the user name and password
// they hold (as libcurl reads them), never blaming URL Prefix for an address the server sent the
// press to, nor the server for a proxy.
#include "CurlUrls.h"
#include "FuzzInput.h"

#include "base/OutsideText.h"
#include "reactions/FailureText.h"

#include <curl/curl.h>

#include <cerrno>
#include <optional>

namespace {

// libcurl's error buffer holds this much, its end included.
constexpr qsizetype maxDetail = CURL_ERROR_SIZE - 1;
// The longest sentence: a redirect target (200 characters) and libcurl's detail, each character
// written as an escape of six at most, around the longest of the sentences.
constexpr qsizetype maxSentence = 4096;

const int errnos[] = {0, ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT, ECONNRESET, EPIPE};
const char* const variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};

// The address a redirect led to as a sentence names it.
QString redirectPlace(const QString& address) {
    FailureContext context;
    context.redirectTarget = address;
    const QString sentence = fetchFailureText(CURLE_COULDNT_RESOLVE_HOST, {}, 0, context);
    const QLatin1String before("The server redirected to ");
    const QLatin1String after(", which names a host that is not found");
    FUZZ_CHECK(sentence.startsWith(before) && sentence.endsWith(after), "%s", qPrintable(sentence));
    return sentence.mid(before.size(), sentence.size() - before.size() - after.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    // libcurl 7.88's results, and 8.6's CURLE_TOO_LARGE (100).
    const int code = data[0] % 101;
    const int osErrno = data[1] % 16 < 7 ? errnos[data[1] % 16] : data[1];
    const uint8_t flags = data[2];
    QStringList fields = inputFields(data + 3, size - 3, 4);
    QString detail = fields[0];
    if (detail.toUtf8().size() > maxDetail)
        detail = QString::fromUtf8(detail.toUtf8().left(maxDetail));

    FailureContext context;
    if (flags & 1) {
        context.proxy = fields[1];
        context.proxyVariable = QString::fromLatin1(variables[(flags >> 4) & 3]);
    }
    // As the transfer has it: libcurl's own writing of the address it went to; any other text
    // only for the sentence's form.
    std::optional<QString> written;
    if (flags & 2) {
        if (const std::optional<QByteArray> bytes = writtenByLibcurl(fields[2].toUtf8()))
            written = QString::fromUtf8(*bytes);
        context.redirectTarget = written ? *written : fields[2];
    }
    context.readingAnswer = flags & 4;
    const QString sentence = (flags & 8) ? fetchFailureText(code, detail, osErrno, context)
                                         : fetchFailureText(code, detail, osErrno, bool(flags & 2));

    FUZZ_CHECK(!sentence.isEmpty());
    FUZZ_CHECK(plainText(sentence) == sentence, "%s", qPrintable(sentence));
    FUZZ_CHECK(sentence.size() <= maxSentence, "%lld", qlonglong(sentence.size()));
    if (!(flags & 8))
        return 0;
    if (!context.redirectTarget.isEmpty())
        FUZZ_CHECK(!sentence.contains(QLatin1String("URL Prefix")), "%s", qPrintable(sentence));
    // The connection that failed through a proxy is the one to the proxy.
    if (!context.proxy.isEmpty() && code == CURLE_COULDNT_CONNECT)
        for (const char* server : {"Connection refused: no server", "The server cannot",
                                   "Could not connect to the server", "The server redirected"})
            FUZZ_CHECK(!sentence.startsWith(QLatin1String(server)), "%s", qPrintable(sentence));

    // The proxy and the address named without their user names and passwords: against the place
    // named without them, they add none of them.
    const auto checkLeftOut = [](const QString& address, auto place) {
        const std::optional<UserInfo> info = userInfoOf(address);
        if (!info)
            return;
        const QString shown = place(address);
        const QString plain = place(info->rest);
        for (const QString& secret : info->secrets)
            for (const QString& form : {secret, plainText(secret)})
                if (!plain.contains(form))
                    FUZZ_CHECK(!shown.contains(form), "%s shows %s", qPrintable(shown),
                               qPrintable(form));
    };
    if (!context.proxy.isEmpty())
        checkLeftOut(context.proxy, shownProxy);
    if (written && !written->isEmpty())
        checkLeftOut(*written, redirectPlace);
    return 0;
}

#pragma once

// Addresses as libcurl reads them, for the properties of fuzz_failure_text and fuzz_proxy_rules:
// how it writes one back (the form a redirect's target comes in), and the user name and password
// it finds in one (what a sentence that names the address must never show).

#include <QString>
#include <QStringList>

#include <curl/curl.h>

#include <optional>

struct UserInfo {
    // The user name and password, as written and as libcurl decodes them to send them.
    QStringList secrets;
    // The address with others of the same form in their place ("a:a@"), which a sentence names
    // as it names the address: what that holds of a secret, the secret's own text is not to
    // blame for (a host that holds it, an escape such as \u2029 that holds a "u").
    QString rest;
};

// The user information libcurl reads in `address`, guessed to be http:// where it names no scheme
// as libcurl reads a proxy; none where there is none, or where it cannot be told apart.
inline std::optional<UserInfo> userInfoOf(const QString& address) {
    std::optional<UserInfo> info;
    const QByteArray bytes = address.toUtf8();
    CURLU* url = curl_url();
    if (curl_url_set(url, CURLUPART_URL, bytes.constData(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
        UserInfo found;
        std::optional<QString> written[2]; // the user name and the password, as written
        const CURLUPart parts[] = {CURLUPART_USER, CURLUPART_PASSWORD};
        for (int i = 0; i < 2; ++i) {
            for (const unsigned flags : {0u, unsigned(CURLU_URLDECODE)}) {
                char* text = nullptr;
                if (curl_url_get(url, parts[i], &text, flags) == CURLUE_OK && text) {
                    if (*text)
                        found.secrets << QString::fromUtf8(text);
                    if (flags == 0)
                        written[i] = QString::fromUtf8(text);
                }
                curl_free(text);
            }
        }
        const QString text =
            written[0].value_or(QString()) + (written[1] ? u':' + *written[1] : QString()) + u'@';
        if (!found.secrets.isEmpty() && address.contains(text)) {
            found.rest = address;
            found.rest.replace(address.indexOf(text), text.size(),
                               written[1] ? QStringLiteral("a:a@") : QStringLiteral("a@"));
            info = std::move(found);
        }
    }
    curl_url_cleanup(url);
    return info;
}

// `address` as libcurl writes it back, where it reads it: the form in which the transfer gives
// the address a redirect led to.
inline std::optional<QByteArray> writtenByLibcurl(const QByteArray& address) {
    CURLU* url = curl_url();
    std::optional<QByteArray> written;
    char* text = nullptr;
    if (curl_url_set(url, CURLUPART_URL, address.constData(), CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text)
        written = QByteArray(text);
    curl_free(text);
    curl_url_cleanup(url);
    return written;
}

// The host of `url` as libcurl reads it (an IPv6 address in brackets).
inline QByteArray hostByLibcurl(const QByteArray& url) {
    CURLU* parsed = curl_url();
    QByteArray host;
    char* text = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.constData(), CURLU_NON_SUPPORT_SCHEME) ==
            CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK && text)
        host = text;
    curl_free(text);
    curl_url_cleanup(parsed);
    return host;
}

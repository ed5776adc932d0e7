#pragma once

#include <QString>

// Far beyond any server's address; a longer text is a paste gone wrong, and every press would
// carry it.
inline constexpr qsizetype maxUrlPrefixLength = 2048;

// What the URL prefix field holds, made ready to build the press requests on.
struct UrlPrefixCheck {
    QString prefix;  // what requests are built on: trimmed, one trailing "/" dropped (the
                     // latter only when usable)
    QString problem; // empty when requests can be built on it; else a short reason for the
                     // window, e.g. "starts with http:// or https://"
};

// The prefix must be an http or https URL naming a host, with at most a port and a base path:
// requests append "/api/v1/usbserial/" and the button to it, which a query or a fragment would
// swallow, and other schemes would open local files or resources. Each reason reads after
// "Requests need a prefix that ".
UrlPrefixCheck checkUrlPrefix(const QString& text);

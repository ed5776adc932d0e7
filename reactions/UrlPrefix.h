#pragma once

#include <QString>

// What the window and the notifier make of the URL prefix the user typed.
struct UrlPrefixCheck {
    QString prefix;  // what requests are built on: trimmed, one trailing "/" dropped
    QString problem; // empty when requests can be built on it; else a short reason
};

UrlPrefixCheck checkUrlPrefix(const QString& text);

/*
 * Turns text from outside into one line whose characters cannot break or reorder it. One predicate
 * on a UTF-16 unit decides what is escaped; for whole strings, a look at the neighbouring unit
 * lets paired surrogates through. Strings are scanned first and rebuilt only if something needs
 * escaping, while single bytes come from a table built once.
 */
#include "base/OutsideText.h"

#include <array>

namespace {

bool isBidiControl(char16_t c) {
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
           (c >= 0x2066 && c <= 0x2069);
}

// Whether the unit at `i` must be escaped: as isEscapedInPlainText(), with a surrogate judged
// by its neighbour.
bool escapedAt(QStringView text, qsizetype i) {
    const char16_t c = text[i].unicode();
    if (QChar::isHighSurrogate(c))
        return i + 1 >= text.size() || !QChar::isLowSurrogate(text[i + 1].unicode());
    if (QChar::isLowSurrogate(c))
        return i == 0 || !QChar::isHighSurrogate(text[i - 1].unicode());
    return isEscapedInPlainText(c);
}

void appendEscape(QString& out, char16_t c) {
    static constexpr char16_t digits[] = u"0123456789abcdef";
    if (c <= 0xff) {
        out += QLatin1String("\\x");
    } else {
        out += QLatin1String("\\u");
        out += QChar(digits[c >> 12]);
        out += QChar(digits[(c >> 8) & 0xf]);
    }
    out += QChar(digits[(c >> 4) & 0xf]);
    out += QChar(digits[c & 0xf]);
}

qsizetype firstEscaped(QStringView text) {
    for (qsizetype i = 0; i < text.size(); ++i)
        if (escapedAt(text, i))
            return i;
    return -1;
}

QString escapedFrom(QStringView text, qsizetype first) {
    QString out;
    out.reserve(text.size() + 8);
    out += text.left(first);
    for (qsizetype i = first; i < text.size(); ++i) {
        if (escapedAt(text, i))
            appendEscape(out, text[i].unicode());
        else
            out += text[i];
    }
    return out;
}

// "\xNN" for the control bytes, the character itself for the others.
struct ByteTexts {
    ByteTexts() {
        for (int b = 0; b < 256; ++b) {
            QString text;
            // No value up to 255 is a surrogate, so no neighbour check is needed.
            if (isEscapedInPlainText(char16_t(b)))
                appendEscape(text, char16_t(b));
            else
                text = QChar(char16_t(b));
            texts[size_t(b)] = text;
        }
    }
    std::array<QString, 256> texts;
};

} // namespace

// Sees no neighbour, so it counts every surrogate as alone; escapedAt() settles surrogates before
// asking here.
bool isEscapedInPlainText(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || isBidiControl(c) ||
           QChar::isSurrogate(c);
}

QString plainText(const QString& text) {
    const qsizetype first = firstEscaped(text);
    return first < 0 ? text : escapedFrom(text, first);
}

QString plainText(QStringView text, qsizetype maxLength) {
    const bool cut = text.size() > maxLength;
    if (cut) {
        // A negative limit counts as 0. As the text is longer than the limit, text[length] below
        // stays in range. With a limit of 3, "ab" followed by a surrogate pair is cut to "ab" plus
        // the ellipsis.
        qsizetype length = std::max<qsizetype>(0, maxLength);
        // A pair cut in two would leave half a character.
        if (length > 0 && QChar::isHighSurrogate(text[length - 1].unicode()) &&
            QChar::isLowSurrogate(text[length].unicode()))
            --length;
        text = text.left(length);
    }
    const qsizetype first = firstEscaped(text);
    QString out = first < 0 ? text.toString() : escapedFrom(text, first);
    if (cut)
        out += QChar(0x2026);
    return out;
}

// The view points into the static table, so it stays valid after the call.
QStringView plainByte(unsigned char byte) {
    static const ByteTexts bytes; // made once, on whichever thread reads first
    return bytes.texts[byte];
}

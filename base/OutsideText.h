#pragma once

#include <QString>
#include <QStringView>

// Text that comes from outside (a server's answer, a player's name, what a USB device says of
// itself, the bytes of a device), as it is shown and stored everywhere: on one line, and drawn
// in the order it is written. Control characters (C0, DEL, C1), the line and paragraph
// separators, the controls that reorder text (bidi) and lone surrogates are written as escapes,
// \xNN up to U+00FF and \uNNNN above; everything else stays as it is.

// `text` with those characters escaped; `text` itself (shared, not copied) when it has none.
QString plainText(const QString& text);
// The same, cut to at most `maxLength` characters of `text` first (never inside a surrogate
// pair), with an ellipsis where it was cut.
QString plainText(QStringView text, qsizetype maxLength);
// Device byte `byte`, read as Latin-1: the character, or its escape. Allocates nothing.
QStringView plainByte(unsigned char byte);
// Whether plainText() would escape the UTF-16 unit `c` (a surrogate: only when alone).
bool isEscapedInPlainText(char16_t c);

// The longest player's name kept of a server's answer.
inline constexpr qsizetype maxPlayerNameLength = 300;

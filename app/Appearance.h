#pragma once

#include "base/LogEntry.h"

#include <QColor>
#include <QFont>
#include <QPalette>

// The window's few text styles, named colours and spacing, in one place so the status line,
// the log header and the log rows agree.
namespace Appearance {

// Between the window's regions: the groups of controls, the status line, the board and the log.
inline constexpr int regionSpacing = 12;

// Named hues, chosen to read on both light and dark text backgrounds.
QColor green();
QColor orange();
QColor red();
QColor blue();

// The colour of a log message of `type`; info and data lines use the standard text colour.
QColor messageColor(LogEntryType type, const QPalette& palette);
// The colour of `entry`'s message: a press line in its button's colour, else by its kind.
QColor messageColor(const LogEntry& entry, const QPalette& palette);

// Each button's colour: teal for "1", amber for "2". They differ in lightness as well as in hue
// and stay apart for the common kinds of colour blindness (blue-yellow apart from red-green).
// As text on `palette`'s base, dark on a light one, light on a dark one.
QColor buttonTextColor(QChar button, const QPalette& palette);
// As a tile with the number on it, the same on any palette, and the number's colour on it.
QColor buttonTileColor(QChar button);
QColor buttonTileTextColor(QChar button);

// The size of text at zoom `step` relative to the standard size: about 10 % a step.
double zoomFactor(int step);
// `font` at zoom `step`.
QFont zoomed(QFont font, int step);
// Dimmed text for less important information, derived from the text colour of `role`.
QColor secondaryColor(const QPalette& palette, QPalette::ColorRole role = QPalette::Text);

// Text styles relative to the application font: callout a step below body, caption below that,
// headline like body in bold.
QFont bodyFont();
QFont calloutFont();
QFont captionFont();
QFont headlineFont();
// The system's monospaced font at the body and caption sizes.
QFont monospacedBodyFont();
QFont monospacedCaptionFont();

} // namespace Appearance

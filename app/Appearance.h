#pragma once

#include "manager/LogEntry.h"

#include <QColor>
#include <QFont>
#include <QPalette>

// The window's few text styles and named colours, in one place so the status line, the log
// header and the log rows agree.
namespace Appearance {

// Named hues, chosen to read on both light and dark text backgrounds.
QColor green();
QColor orange();
QColor red();
QColor blue();

// The colour of a log message of `type`; info and data lines use the standard text colour.
QColor messageColor(LogEntryType type, const QPalette& palette);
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

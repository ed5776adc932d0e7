#pragma once

#include "base/LogEntry.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QPalette>
#include <QString>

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

// The colours a host can give a button's team. Each comes in a dark shade and a light one: button
// 1's tile takes the dark shade (white text on it), button 2's the light one (black text), so the
// two differ in lightness whichever colours are chosen, even the same one twice.
struct ButtonHue {
    QString word;               // as the settings keep it: "teal"
    const char* name = nullptr; // as the window shows it, through tr()
    QColor darkTile, lightTile; // the tiles
    QColor darkText, lightText; // as text on a light base, on a dark one
};
const QList<ButtonHue>& buttonHues();
// The hue named `word`, else the button's default (teal for 1, amber for 2).
const ButtonHue& buttonHue(QChar button, const QString& word);
QString defaultHueWord(QChar button);
// As buttonTileColor() and buttonTextColor(), in the colour `word` chosen for the button.
QColor buttonTileColor(QChar button, const QString& word);
QColor buttonTextColor(QChar button, const QString& word, const QPalette& palette);
// The board's warning colours: for what keeps presses from the game, and for a box away.
QColor warningColor();
QColor cautionColor();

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

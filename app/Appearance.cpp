/*
 * Turns log entries, buttons, palettes and zoom steps into colours and fonts. Nothing but the
 * table of hues is kept between calls: fonts are worked out from the application font each time,
 * so a caller has to ask again after that font changes. The button colours all go through
 * buttonHue(), and the overloads without a word pass an empty one to get the button's default.
 */
#include "app/Appearance.h"

#include <QApplication>
#include <QFontDatabase>

#include <cmath>

namespace {

constexpr double calloutScale = 0.92;
constexpr double captionScale = 0.84;
constexpr double smallestPointSize = 7.0;

// The size comes from the application font, while `font` gives only family and style. With a 10
// point body a caption is 8.4 points; with an 8 point body it would be 6.72 and is held at 7.
QFont scaled(QFont font, double scale) {
    const double body = QApplication::font().pointSizeF();
    font.setPointSizeF(std::max(smallestPointSize, body * scale));
    return font;
}

} // namespace

namespace Appearance {

QColor green() {
    return QColor(0x2e, 0xa0, 0x43);
}
QColor orange() {
    return QColor(0xf0, 0x8c, 0x00);
}
QColor red() {
    return QColor(0xd9, 0x30, 0x25);
}
QColor blue() {
    return QColor(0x1a, 0x6f, 0xe0);
}

QColor messageColor(LogEntryType type, const QPalette& palette) {
    // There is no default label, so a compiler that warns of unhandled enumerators points here
    // when a type is added.
    switch (type) {
    case LogEntryType::buttonPress:
        return green();
    case LogEntryType::error:
        return red();
    case LogEntryType::apiResponse:
        return blue();
    case LogEntryType::info:
    case LogEntryType::data:
        break;
    }
    return palette.color(QPalette::Text);
}

QColor messageColor(const LogEntry& entry, const QPalette& palette) {
    // A null character stands for no button. A button that is set wins over the type.
    if (!entry.button.isNull())
        return buttonTextColor(entry.button, palette);
    return messageColor(entry.type, palette);
}

QColor buttonTextColor(QChar button, const QPalette& palette) {
    return buttonTextColor(button, QString(), palette);
}

QColor buttonTileColor(QChar button) {
    return buttonTileColor(button, QString());
}

QColor buttonTileTextColor(QChar button) {
    // Whatever is not '2' is treated as button 1, here as in defaultHueWord() and
    // buttonTileColor(), which keeps black text on light tiles and white on dark ones.
    return button == u'2' ? QColor(Qt::black) : QColor(Qt::white);
}

// The order matters: buttonHue() falls back on the first two entries by index, so teal and amber
// must stay in front. The list is built once, which lets buttonHue() hand out references into it.
const QList<ButtonHue>& buttonHues() {
    // The light shades are light enough for black text, the dark ones dark enough for white.
    static const QList<ButtonHue> hues{
        {QStringLiteral("teal"), QT_TRANSLATE_NOOP("Appearance", "Teal"), QColor(0x00695c),
         QColor(0x80cbc4), QColor(0x005a4f), QColor(0x4db6ac)},
        {QStringLiteral("amber"), QT_TRANSLATE_NOOP("Appearance", "Amber"), QColor(0x5c3b00),
         QColor(0xf0a500), QColor(0xb06a00), QColor(0xffc107)},
        {QStringLiteral("red"), QT_TRANSLATE_NOOP("Appearance", "Red"), QColor(0xb71c1c),
         QColor(0xff8a80), QColor(0xb71c1c), QColor(0xff8a80)},
        {QStringLiteral("blue"), QT_TRANSLATE_NOOP("Appearance", "Blue"), QColor(0x0d47a1),
         QColor(0x90caf9), QColor(0x0d47a1), QColor(0x90caf9)},
        {QStringLiteral("green"), QT_TRANSLATE_NOOP("Appearance", "Green"), QColor(0x1b5e20),
         QColor(0xa5d6a7), QColor(0x1b5e20), QColor(0x81c784)},
        {QStringLiteral("purple"), QT_TRANSLATE_NOOP("Appearance", "Purple"), QColor(0x4a148c),
         QColor(0xce93d8), QColor(0x6a1b9a), QColor(0xce93d8)},
        {QStringLiteral("pink"), QT_TRANSLATE_NOOP("Appearance", "Pink"), QColor(0x880e4f),
         QColor(0xf48fb1), QColor(0x880e4f), QColor(0xf48fb1)},
        {QStringLiteral("grey"), QT_TRANSLATE_NOOP("Appearance", "Grey"), QColor(0x424242),
         QColor(0xbdbdbd), QColor(0x424242), QColor(0xbdbdbd)},
    };
    return hues;
}

QString defaultHueWord(QChar button) {
    return button == u'2' ? QStringLiteral("amber") : QStringLiteral("teal");
}

const ButtonHue& buttonHue(QChar button, const QString& word) {
    const QList<ButtonHue>& hues = buttonHues();
    const QString wanted = word.isEmpty() ? defaultHueWord(button) : word;
    for (const ButtonHue& hue : hues)
        if (hue.word == wanted)
            return hue;
    // Reached when a word is given but matches no entry. The comparison minds case, so "Teal" for
    // button 2 ends here and gives amber.
    return hues[button == u'2' ? 1 : 0];
}

QColor buttonTileColor(QChar button, const QString& word) {
    const ButtonHue& hue = buttonHue(button, word);
    // The button picks the shade, the word only the hue: with "blue" for both, button 1 gets
    // 0x0d47a1 and button 2 gets 0x90caf9.
    return button == u'2' ? hue.lightTile : hue.darkTile;
}

QColor buttonTextColor(QChar button, const QString& word, const QPalette& palette) {
    const ButtonHue& hue = buttonHue(button, word);
    // A white base has lightness 1.0 and takes the dark text; a base of #202020, about 0.13, takes
    // the light one.
    return palette.color(QPalette::Base).lightnessF() < 0.5 ? hue.lightText : hue.darkText;
}

QColor warningColor() {
    return QColor(0xc6, 0x28, 0x28);
}

QColor cautionColor() {
    return QColor(0xff, 0xa0, 0x00);
}

// Steps multiply: 3 gives about 1.33, -3 about 0.75, and 0 exactly 1.
double zoomFactor(int step) {
    return std::pow(1.1, step);
}

QFont zoomed(QFont font, int step) {
    // Step 0 leaves the font untouched. Any other step is held at the minimum: 8 points at step -2
    // would be about 6.6 and becomes 7.
    if (step != 0)
        font.setPointSizeF(std::max(smallestPointSize, font.pointSizeF() * zoomFactor(step)));
    return font;
}

QColor secondaryColor(const QPalette& palette, QPalette::ColorRole role) {
    QColor color = palette.color(role);
    // Transparency, not a mixed colour, does the dimming, so the text fades towards whatever it is
    // drawn on.
    color.setAlphaF(0.6f);
    return color;
}

QFont bodyFont() {
    return QApplication::font();
}
QFont calloutFont() {
    return scaled(QApplication::font(), calloutScale);
}
QFont captionFont() {
    return scaled(QApplication::font(), captionScale);
}
QFont headlineFont() {
    QFont font = QApplication::font();
    font.setBold(true);
    return font;
}
QFont monospacedBodyFont() {
    // A scale of 1.0 still has an effect: it replaces the fixed font's own size with the
    // application font's.
    return scaled(QFontDatabase::systemFont(QFontDatabase::FixedFont), 1.0);
}
QFont monospacedCaptionFont() {
    return scaled(QFontDatabase::systemFont(QFontDatabase::FixedFont), captionScale);
}

} // namespace Appearance

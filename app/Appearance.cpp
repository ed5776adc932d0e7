#include "app/Appearance.h"

#include <QApplication>
#include <QFontDatabase>

#include <cmath>

namespace {

constexpr double calloutScale = 0.92;
constexpr double captionScale = 0.84;
constexpr double smallestPointSize = 7.0;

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
    if (!entry.button.isNull())
        return buttonTextColor(entry.button, palette);
    return messageColor(entry.type, palette);
}

QColor buttonTextColor(QChar button, const QPalette& palette) {
    const bool darkBase = palette.color(QPalette::Base).lightnessF() < 0.5;
    if (button == u'2')
        return darkBase ? QColor(0xff, 0xc1, 0x07) : QColor(0xb0, 0x6a, 0x00);
    return darkBase ? QColor(0x4d, 0xb6, 0xac) : QColor(0x00, 0x5a, 0x4f);
}

QColor buttonTileColor(QChar button) {
    return button == u'2' ? QColor(0xf0, 0xa5, 0x00) : QColor(0x00, 0x69, 0x5c);
}

QColor buttonTileTextColor(QChar button) {
    return button == u'2' ? QColor(Qt::black) : QColor(Qt::white);
}

double zoomFactor(int step) {
    return std::pow(1.1, step);
}

QFont zoomed(QFont font, int step) {
    if (step != 0)
        font.setPointSizeF(std::max(smallestPointSize, font.pointSizeF() * zoomFactor(step)));
    return font;
}

QColor secondaryColor(const QPalette& palette, QPalette::ColorRole role) {
    QColor color = palette.color(role);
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
    return scaled(QFontDatabase::systemFont(QFontDatabase::FixedFont), 1.0);
}
QFont monospacedCaptionFont() {
    return scaled(QFontDatabase::systemFont(QFontDatabase::FixedFont), captionScale);
}

} // namespace Appearance

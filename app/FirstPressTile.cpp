/*
 * Paints one button press as a rounded tile that scales with its widget: the button's character, a
 * name, and a line with an optional warning badge, a detail and the time. showPress() stores what
 * to show and requests a repaint; paintEvent() then draws it into the rectangles and font sizes
 * that layout() returns. layout() works them out afresh from the widget's current size and the
 * stored name, so a resize needs no step of its own. While the stored button is null, a waiting
 * text is painted instead and layout() is not consulted.
 */
#include "app/FirstPressTile.h"

#include "app/Appearance.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace {

// The name is never drawn smaller than this while the tile has the height for it; a name too
// long for the width at that size is cut short with "…" instead.
constexpr qreal smallestNamePx = 24;
// A digit is about this wide for its pixel size, in the bold body font.
constexpr qreal digitWidth = 0.62;

// The size is cut to whole pixels and kept at 1 or more, since QFont accepts no pixel size of zero
// or below.
QFont pixelFont(qreal px, bool bold) {
    QFont font = Appearance::bodyFont();
    font.setBold(bold);
    font.setPixelSize(std::max(1, int(px)));
    return font;
}

// The largest pixel size, up to `most`, at which `text` fits `width`, but not below `least`.
qreal fitting(const QString& text, qreal width, qreal most, qreal least) {
    // Measured once at 100 px and taken as proportional: a text 600 wide there needs 6 per pixel
    // of size, so a width of 240 fits 40 px.
    const qreal wide = QFontMetricsF(pixelFont(100, true)).horizontalAdvance(text) / 100;
    // An empty text has no width to divide by and simply gets `most`.
    const qreal fits = wide > 0 ? width / wide : most;
    // `most` wins over `least`: with 16 and 24 the result is 16, so a low tile still gets a name
    // that suits its height.
    return std::max(std::min(most, least), std::min(most, fits));
}

} // namespace

FirstPressTile::FirstPressTile(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("firstPress"));
    setAccessibleName(tr("First press"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void FirstPressTile::showPress(const Shown& shown) {
    m_shown = shown;
    update();
}

void FirstPressTile::clear() {
    showPress({});
}

QSize FirstPressTile::sizeHint() const {
    return {320, 120};
}

QSize FirstPressTile::minimumSizeHint() const {
    // At this size the margin is 4, which leaves layout() an area of 112 by 24.
    return {120, 32};
}

FirstPressTile::Layout FirstPressTile::layout() const {
    Layout l;
    const qreal margin = std::clamp(height() * 0.06, 4.0, 28.0);
    const QRectF inner = QRectF(rect()).adjusted(margin, margin, -margin, -margin);
    // With no room inside the margins, the default Layout is returned.
    if (inner.width() <= 0 || inner.height() <= 0)
        return l;
    l.wide = inner.width() >= 1.5 * inner.height();
    if (l.wide) {
        // The number in a box at the left, as tall as the tile; the name and the line under it
        // share the rest, centred.
        l.numberPx = inner.height() * 0.95;
        // The box is a quarter wider than the digit, but takes at most 30% of the width. An inner
        // area of 150 by 100 gives min(73.6, 45) = 45, and the next line then lowers the digit
        // from 95 to about 72.6 px to fit.
        const qreal numberWidth = std::min(l.numberPx * digitWidth * 1.25, inner.width() * 0.3);
        l.numberPx = std::min(l.numberPx, numberWidth / digitWidth);
        l.number = QRectF(inner.left(), inner.top(), numberWidth, inner.height());
        const QRectF text = inner.adjusted(numberWidth + margin, 0, 0, 0);
        l.namePx = fitting(m_shown.name, text.width(), inner.height() * 0.5, smallestNamePx);
        l.detailPx = std::max(9.0, std::min(l.namePx * 0.34, inner.height() - l.namePx * 1.2));
        const qreal block = l.namePx * 1.2 + l.detailPx * 1.4;
        // A block taller than the area starts at its top edge, not above it: 24 px of height gives
        // a 12 px name and a 9 px detail, a block of 27.
        const qreal top = text.top() + std::max(0.0, (text.height() - block) / 2);
        l.name = QRectF(text.left(), top, text.width(), l.namePx * 1.2);
        l.detail = QRectF(text.left(), l.name.bottom(), text.width(), l.detailPx * 1.4);
    } else {
        // The digit takes half the height, or less where it would fill over 90% of the width.
        l.numberPx = std::min(inner.height() * 0.5, inner.width() / digitWidth * 0.9);
        l.namePx = fitting(m_shown.name, inner.width(), inner.height() * 0.2, smallestNamePx);
        l.detailPx = std::max(9.0, l.namePx * 0.34);
        const qreal block = l.numberPx * 1.15 + l.namePx * 1.2 + l.detailPx * 1.4;
        const qreal top = inner.top() + std::max(0.0, (inner.height() - block) / 2);
        l.number = QRectF(inner.left(), top, inner.width(), l.numberPx * 1.15);
        l.name = QRectF(inner.left(), l.number.bottom(), inner.width(), l.namePx * 1.2);
        l.detail = QRectF(inner.left(), l.name.bottom(), inner.width(), l.detailPx * 1.4);
    }
    return l;
}

qreal FirstPressTile::numberPointSize() const {
    // Pixels to points, 72 to the inch: 96 px at 96 dpi is 72 pt.
    return layout().numberPx * 72.0 / std::max(1, logicalDpiY());
}

void FirstPressTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // One pixel in from the edge, so that the smoothed outline isn't clipped.
    const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (m_shown.button.isNull()) {
        painter.setPen(Appearance::secondaryColor(palette(), QPalette::WindowText));
        painter.setFont(pixelFont(std::clamp(height() * 0.16, 14.0, 72.0), false));
        painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap,
                         tr("Waiting for the first press"));
        return;
    }
    const Layout l = layout();
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_shown.tile);
    painter.drawRoundedRect(area, 8, 8);

    painter.setPen(m_shown.text);
    painter.setFont(pixelFont(l.numberPx, true));
    painter.drawText(l.number, Qt::AlignCenter, QString(m_shown.button));

    const Qt::Alignment align = (l.wide ? Qt::AlignLeft : Qt::AlignHCenter) | Qt::AlignVCenter;
    const QFont nameFont = pixelFont(l.namePx, true);
    painter.setFont(nameFont);
    // Still needed after fitting(), which stops shrinking at its lower limit even if the name is
    // too wide.
    painter.drawText(
        l.name, align | Qt::TextSingleLine,
        QFontMetricsF(nameFont).elidedText(m_shown.name, Qt::ElideRight, l.name.width()));

    // The line under it: the failure on a badge of the warning colour, then the rest, dimmed.
    const QFont detailFont = pixelFont(l.detailPx, false);
    const QFontMetricsF metrics(detailFont);
    painter.setFont(detailFont);
    QStringList rest;
    if (!m_shown.detail.isEmpty())
        rest << m_shown.detail;
    rest << m_shown.time;
    const QString restText = rest.join(QStringLiteral("  \u00b7  "));
    const qreal pad = l.detailPx * 0.4;
    // Zero stands for no warning and also drops the gap after the badge.
    const qreal badge =
        m_shown.warning.isEmpty() ? 0 : metrics.horizontalAdvance(m_shown.warning) + 2 * pad;
    const qreal restWidth = metrics.horizontalAdvance(restText);
    const qreal total = badge + (badge > 0 ? pad : 0) + restWidth;
    // In the tall layout badge and text are centred as one: a total of 120 in 200 starts 40 in. A
    // wider total starts at the left edge, and the text is cut to what the badge leaves.
    qreal x =
        l.wide ? l.detail.left() : l.detail.left() + std::max(0.0, (l.detail.width() - total) / 2);
    if (badge > 0) {
        const QRectF box(x, l.detail.top() + l.detail.height() * 0.1, badge,
                         l.detail.height() * 0.8);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Appearance::warningColor());
        painter.drawRoundedRect(box, 4, 4);
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter, m_shown.warning);
        x += badge + pad;
    }
    QColor dim = m_shown.text;
    dim.setAlphaF(0.8f);
    painter.setPen(dim);
    painter.drawText(
        QRectF(x, l.detail.top(), std::max(0.0, l.detail.right() - x), l.detail.height()),
        Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        metrics.elidedText(restText, Qt::ElideRight, l.detail.right() - x));
}

/*
 * Paints the application icon at eight pixel sizes from one set of vector shapes, so that each
 * size has its own sharp edges.
 */
#include "app/AppIcon.h"

#include <QPainter>
#include <QPixmap>

namespace {

// Draws into a 256 x 256 canvas, the view box of tapwarden.svg.
void drawIcon(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x26, 0x32, 0x38)); // housing
    p.drawRoundedRect(QRectF(16, 16, 224, 224), 48, 48);
    p.setBrush(QColor(0xb0, 0xbe, 0xc5)); // bezel
    p.drawEllipse(QPointF(128, 128), 84, 84);
    p.setBrush(QColor(0xb7, 0x1c, 0x1c)); // the button's rim
    p.drawEllipse(QPointF(128, 130), 68, 68);
    p.setBrush(QColor(0xe5, 0x39, 0x35)); // the button's face
    p.drawEllipse(QPointF(128, 122), 62, 62);
    p.setBrush(QColor(255, 255, 255, 89)); // highlight
    p.drawEllipse(QPointF(106, 96), 26, 15);
}

} // namespace

QIcon appIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // The shapes keep their 256-unit coordinates at every size: at 16 the factor is 0.0625,
        // and the housing's 224-unit side comes out 14 pixels wide.
        painter.scale(size / 256.0, size / 256.0);
        drawIcon(painter);
        // Painting ends before the icon takes its copy of the pixmap.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

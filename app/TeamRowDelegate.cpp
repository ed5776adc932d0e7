/*
 * Paints a team's row from the data roles of its index, left to right, with x as the place where
 * the next part starts; the parts must therefore stay in this order. Width goes by importance: the
 * square and the time gap get theirs first, the name is shortened to what remains, and the detail
 * is left out when it does not fit. Colours are asked of Teams at each painting, so a repaint is
 * enough to show a changed one.
 */
#include "app/TeamRowDelegate.h"

#include "app/Appearance.h"
#include "app/Teams.h"

#include <QFontMetricsF>
#include <QPainter>

TeamRowDelegate::TeamRowDelegate(const Teams& teams, QObject* parent)
    : QStyledItemDelegate(parent), m_teams(teams) {}

int TeamRowDelegate::rowHeight(const QFont& font) {
    // Rounded down: a font 30 pixels high gives 40.5, so 40. paint() takes 4 of these for the
    // space between rows, which leaves a square of 36.
    return int(QFontMetricsF(font).height() * 1.35);
}

QSize TeamRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return {option.rect.width(), rowHeight(option.font)};
}

void TeamRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const {
    const QChar button = index.data(buttonRole).toChar();
    QFont bold = option.font;
    bold.setBold(true);
    const QFontMetricsF metrics(bold);
    const QRectF row = QRectF(option.rect).adjusted(0, 2, 0, -2);
    const qreal gap = metrics.height() * 0.4;
    // The view uses one painter for many rows, so a return added before restore() would leak this
    // row's pen, brush and font into the next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);

    // The button's number on its team's colour.
    const qreal side = row.height();
    const QRectF square(row.left(), row.top(), side, side);
    painter->setPen(Qt::NoPen);
    painter->setBrush(m_teams.tileColor(button));
    painter->drawRoundedRect(square, 6, 6);
    painter->setFont(bold);
    painter->setPen(m_teams.tileTextColor(button));
    painter->drawText(square, Qt::AlignCenter, QString(button));

    // The gap comes first where the row is too narrow for the name: the name gives way.
    const QString gapText = index.data(gapRole).toString();
    const qreal gapWidth = metrics.horizontalAdvance(gapText);
    qreal x = square.right() + gap;
    // With the row ending at 400, x at 60, a time 80 wide and a gap of 10, the name gets 250.
    // Never below zero in a narrow row.
    const qreal nameRoom = std::max(0.0, row.right() - x - gapWidth - gap);
    const QString name =
        metrics.elidedText(index.data(nameRole).toString(), Qt::ElideRight, nameRoom);
    painter->setPen(m_teams.textColor(button, option.palette));
    painter->drawText(QRectF(x, row.top(), nameRoom, row.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, name);
    // Moves on by the name's drawn width, not by nameRoom, so the time stands right after a short
    // name.
    x += metrics.horizontalAdvance(name) + gap;
    painter->setPen(option.palette.color(QPalette::Text));
    painter->drawText(QRectF(x, row.top(), gapWidth + 1, row.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, gapText);
    x += gapWidth + gap;

    // Smaller, what else there is to say of it.
    QFont small = option.font;
    // A font sized in pixels reports -1 points; the floor of 7 covers that as well as small fonts.
    small.setPointSizeF(std::max(7.0, option.font.pointSizeF() * 0.45));
    const QFontMetricsF smallMetrics(small);
    painter->setFont(small);
    const QString warning = index.data(warningRole).toString();
    if (!warning.isEmpty() && x < row.right()) {
        const qreal pad = smallMetrics.height() * 0.3;
        const QRectF badge(x, row.center().y() - smallMetrics.height() * 0.65,
                           smallMetrics.horizontalAdvance(warning) + 2 * pad,
                           smallMetrics.height() * 1.3);
        painter->setPen(Qt::NoPen);
        painter->setBrush(Appearance::warningColor());
        painter->drawRoundedRect(badge, 4, 4);
        painter->setPen(Qt::white);
        painter->drawText(badge, Qt::AlignCenter, warning);
        x = badge.right() + pad;
    }
    // On one line where it fits, else on two; where even that leaves a word cut, not at all: a
    // word cut short reads as another word from the back of a room.
    const QString detail = index.data(detailRole).toString();
    const QRectF room(x, row.top(), row.right() - x, row.height());
    const int flags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap;
    const QRectF needed = smallMetrics.boundingRect(room, flags, detail);
    // Wrapping breaks only between words, so a single word too long shows as excess width, and too
    // many lines as excess height: at 15 a line, a room 36 high takes two lines, not three. The
    // half pixel allows for rounding.
    if (!detail.isEmpty() && needed.width() <= room.width() + 0.5 &&
        needed.height() <= room.height() + 0.5) {
        painter->setPen(Appearance::secondaryColor(option.palette));
        painter->drawText(room, flags, detail);
    }
    painter->restore();
}

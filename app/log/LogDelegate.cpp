/*
 * Measures and paints the rows of the log, keeping whatever is costly to work out. sizeHint() and
 * paint() both go through row(), which returns an entry's stored measures or fills them in: time,
 * round trip, then message height and wrap mode by way of measureMessage(). paint() lays the
 * message out again with the stored wrap mode, so the drawn lines match the measured height. The
 * stores are valid for one row width, time format and pair of fonts; whatever changes one of these
 * has to call forgetMeasures().
 */
#include "app/log/LogDelegate.h"

#include "app/Appearance.h"
#include "app/log/LogModel.h"
#include "manager/SerialPortManager.h"

#include <QFontMetrics>
#include <QHelpEvent>
#include <QListView>
#include <QPainter>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

// Longer runs without a space are broken anywhere: Qt's word wrap takes time that grows with
// the square of such a run, so one long enough (a server's answer can hold a million
// characters) would hold the window for seconds or minutes.
constexpr qsizetype longestWord = 500;
// The list cannot show a taller row; lines below it are neither measured nor drawn.
constexpr int tallestRow = 32767;

QTextOption::WrapMode wrapModeFor(const QString& text) {
    qsizetype run = 0;
    for (const QChar c : text) {
        // Any white space ends a run. A run of 500 characters still wraps at words; the 501st
        // switches the whole message to breaking anywhere.
        run = c.isSpace() ? 0 : run + 1;
        if (run > longestWord)
            return QTextOption::WrapAnywhere;
    }
    // Hex dumps and paths have no spaces to break at.
    return QTextOption::WrapAtWordBoundaryOrAnywhere;
}

// Lays out `layout` into `width`, or as many of its lines as begin within a row.
void layOut(QTextLayout& layout, int width, QTextOption::WrapMode wrapMode) {
    QTextOption option;
    option.setWrapMode(wrapMode);
    // Left to itself, Qt takes the direction from the text, and a message in a right-to-left
    // script would start at the other edge.
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    while (y < tallestRow) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // In a very narrow list the width left for the message can be zero or negative.
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

} // namespace

// m_timeFormat is built from m_locale, which has to stay declared before it in the class.
LogDelegate::LogDelegate(QListView* view)
    : QStyledItemDelegate(view), m_view(view), m_timeFormat(timeOfDayFormat(m_locale)),
      m_bodyFont(Appearance::monospacedBodyFont()),
      m_captionFont(Appearance::monospacedCaptionFont()) {}

void LogDelegate::forgetMeasures() const {
    // Resets every slot to id 0, meaning unmeasured. A Row reference obtained earlier from row()
    // must not be used after this.
    m_rows.assign(2 * size_t(SerialPortManager::maxLogEntries), Row());
    m_oneLine = {};
    m_messageHeights.clear();
    m_longLayouts.clear();
    m_second = {};
}

void LogDelegate::setShowMilliseconds(bool on) {
    if (on == m_showMilliseconds)
        return;
    m_showMilliseconds = on;
    m_timeFormat = timeOfDayFormat(m_locale, on);
    // m_second has to go as well: its key changes between seconds and milliseconds.
    forgetMeasures();
}

void LogDelegate::setZoom(int step) {
    if (step == m_zoom)
        return;
    m_zoom = step;
    // Scaled from the unzoomed font each time, so steps do not add up from one call to the next.
    m_bodyFont = Appearance::zoomed(Appearance::monospacedBodyFont(), step);
    m_captionFont = Appearance::zoomed(Appearance::monospacedCaptionFont(), step);
    forgetMeasures();
}

QString LogDelegate::timeText(const QDateTime& timestamp) const {
    return m_locale.toString(timestamp.toLocalTime().time(), m_timeFormat);
}

QString LogDelegate::fullTimeText(const QDateTime& timestamp) const {
    return ::fullTimeText(timestamp, m_locale);
}

QString LogDelegate::roundTripText(qint64 us) const {
    return ::roundTripText(us, m_locale);
}

// With a row of 400 px, a time of 60 and a round trip of 50, the message gets 400 - 60 - 4 - 54 =
// 282 px; without a round trip, 336. The time and round trip of `row` must be filled in first.
int LogDelegate::messageWidth(const Row& row, int rowWidth) {
    const int roundTrip = row.roundTrip.isEmpty() ? 0 : row.roundTripWidth + timeToMessageGap;
    return rowWidth - row.timeWidth - timeToMessageGap - roundTrip;
}

int LogDelegate::rowWidth() const {
    return m_view->viewport()->width() - 2 * m_view->spacing();
}

const LogDelegate::Row& LogDelegate::row(const QModelIndex& index) const {
    const int width = rowWidth();
    if (width != m_measuredWidth) {
        forgetMeasures();
        m_measuredWidth = width;
    }
    // The cast is unchecked: the index has to come from a LogModel directly, not from a proxy.
    const LogEntry* entry = static_cast<const LogModel*>(index.model())->entry(index.row());
    if (!entry) {
        // Left the log since the last announcement; the next one removes the row.
        m_gone.height = QFontMetrics(m_bodyFont).height();
        return m_gone;
    }
    // m_measuredWidth starts at -1, a width a tiny list can really have (viewport 1 px, spacing 1
    // px). The table is then still empty here, and the modulo below would divide by zero.
    if (m_rows.empty())
        forgetMeasures();
    // With 2000 slots, ids 5 and 2005 would share slot 5; the stored id tells whose measures it
    // holds. As 0 marks an empty slot, an entry with id 0 would pass for measured.
    Row& row = m_rows[size_t(entry->id % m_rows.size())];
    if (row.id == entry->id)
        return row;

    const QFontMetrics timeMetrics(m_captionFont);
    // The time shown changes every second, or every millisecond with them shown.
    const qint64 shown = m_showMilliseconds ? entry->timestamp.toMSecsSinceEpoch()
                                            : entry->timestamp.toSecsSinceEpoch();
    if (shown != m_second.utcSecond) {
        m_second.utcSecond = shown;
        m_second.time = timeText(entry->timestamp);
        m_second.width = timeMetrics.horizontalAdvance(m_second.time);
    }
    // Set before measureMessage(), which hands it to layoutOf() as the key of a long layout.
    row.id = entry->id;
    row.time = m_second.time;
    row.timeWidth = m_second.width;
    // The slot may still hold the round trip of an earlier entry.
    row.roundTrip.clear();
    row.roundTripWidth = 0;
    // Negative means the line has no round trip; zero is a real one and is shown.
    if (entry->roundTripUs >= 0) {
        row.roundTrip = roundTripText(entry->roundTripUs);
        row.roundTripWidth = timeMetrics.horizontalAdvance(row.roundTrip);
    }
    measureMessage(entry->message, LogDelegate::messageWidth(row, width), row);
    // A row is never lower than its time column.
    row.height = std::max(timeMetrics.height(), row.height);
    return row;
}

void LogDelegate::measureMessage(const QString& message, int width, Row& row) const {
    // Measured on first use after forgetMeasures(), as both values depend on the zoomed font.
    if (m_oneLine.widestAdvance == 0) {
        const QFontMetrics metrics(m_bodyFont);
        for (char16_t c = 0x20; c < 0x7f; ++c)
            m_oneLine.widestAdvance =
                std::max(m_oneLine.widestAdvance, metrics.horizontalAdvance(QChar(c)));
        QTextLayout sample(QStringLiteral("0"), m_bodyFont);
        layOut(sample, width, QTextOption::WrapAtWordBoundaryOrAnywhere);
        m_oneLine.height = int(std::ceil(sample.boundingRect().height()));
    }
    // One character of room to spare for what kerning and rounding may add.
    if ((message.size() + 1) * qsizetype(m_oneLine.widestAdvance) <= width &&
        std::all_of(message.cbegin(), message.cend(),
                    [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f; })) {
        row.height = m_oneLine.height;
        row.wrapMode = QTextOption::WrapAtWordBoundaryOrAnywhere;
        return;
    }
    // Keeps the table bounded. Rows hold copies of their values, so clearing costs only new
    // measuring, but it must come before the reference below is taken.
    if (m_messageHeights.size() > 2 * SerialPortManager::maxLogEntries)
        m_messageHeights.clear();
    MessageHeight& measured = m_messageHeights[message];
    // The same text can come with different widths, as a round trip or a wider time narrows the
    // message. Only the latest width is kept for each text.
    if (measured.width != width) {
        const QTextOption::WrapMode wrapMode = wrapModeFor(message);
        const auto layout = layoutOf(message, row.id, width, wrapMode);
        measured = {width, int(std::ceil(layout->boundingRect().height())), wrapMode};
    }
    row.height = measured.height;
    row.wrapMode = measured.wrapMode;
}

std::shared_ptr<const QTextLayout> LogDelegate::layoutOf(const QString& message, quint64 id,
                                                         int width,
                                                         QTextOption::WrapMode wrapMode) const {
    const bool isLong = message.size() > longMessage;
    // The font is not part of the key: setZoom() drops these layouts along with the other
    // measures.
    if (isLong)
        for (const LaidOut& kept : m_longLayouts)
            if (kept.id == id && kept.width == width)
                return kept.layout;

    QString text = message;
    const QFont& font = m_bodyFont;
    if (isLong) {
        // Only its start fits in a row: twice what that many lines of the font's own digits
        // would hold is plenty, and spares shaping the rest.
        const QFontMetrics metrics(font);
        const qsizetype lines = tallestRow / std::max(1, metrics.height()) + 1;
        const qsizetype perLine = width / std::max(1, metrics.horizontalAdvance(u'0')) + 1;
        // With lines of 16 px, digits of 8 px and a width of 800 px, that is 2 * 2048 * 101 =
        // 413,696 characters. `text` is a copy, so the entry keeps its whole message.
        text.truncate(std::min(text.size(), 2 * lines * perLine));
    }
    auto layout = std::make_shared<QTextLayout>(text, font);
    layOut(*layout, width, wrapMode);
    if (isLong) {
        m_longLayouts.push_front({id, width, layout});
        // The layout put in first is dropped. A caller still holding it is unaffected, as
        // ownership is shared.
        if (m_longLayouts.size() > keptLongLayouts)
            m_longLayouts.pop_back();
    }
    return layout;
}

QSize LogDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    return {rowWidth(), row(index).height};
}

void LogDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const {
    const LogEntry* entry = static_cast<const LogModel*>(index.model())->entry(index.row());
    if (!entry)
        return;
    const Row& measures = row(index);
    const QRect rect = option.rect;
    painter->save();
    // A message can be taller than its row (see tallestRow).
    painter->setClipRect(rect, Qt::IntersectClip);

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (option.state & QStyle::State_Active) ? QPalette::Active
                                                                               : QPalette::Inactive;
    QPalette palette = option.palette;
    // Later lookups by role alone then use this group, so the row's colours follow the enabled and
    // active state.
    palette.setCurrentColorGroup(group);
    if (selected)
        painter->fillRect(rect, palette.brush(QPalette::Highlight));
    // Under the text: some styles fill the focus frame. Only the current row has it, whoever
    // asks for the row to be drawn.
    if ((option.state & QStyle::State_HasFocus) && index == m_view->currentIndex()) {
        QStyleOptionFocusRect focus;
        // Copies only the part common to all style options, such as state, rectangle and palette;
        // the focus option's own field is set below.
        focus.QStyleOption::operator=(option);
        focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
        focus.backgroundColor = palette.color(selected ? QPalette::Highlight : QPalette::Base);
        m_view->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, m_view);
    }
    // Kinds' colours would not read on the selection's.
    const QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;

    painter->setFont(m_captionFont);
    painter->setPen(Appearance::secondaryColor(palette, textRole));
    painter->drawText(QRect(rect.left(), rect.top(), measures.timeWidth, rect.height()),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, measures.time);
    // QRect::right() is the last pixel inside, hence the + 1: a row from 0 with a width of 400 has
    // right() 399, and a round trip of 50 px starts at 350.
    if (!measures.roundTrip.isEmpty())
        painter->drawText(QRect(rect.right() + 1 - measures.roundTripWidth, rect.top(),
                                measures.roundTripWidth, rect.height()),
                          Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine, measures.roundTrip);

    const int messageLeft = rect.left() + measures.timeWidth + timeToMessageGap;
    // When the row is as wide as rowWidth(), this is the width the message was measured with, and
    // a long message finds its kept layout here instead of being shaped again.
    const auto message = layoutOf(entry->message, entry->id, messageWidth(measures, rect.width()),
                                  measures.wrapMode);
    painter->setPen(selected ? palette.color(textRole) : Appearance::messageColor(*entry, palette));
    // Only the lines in sight are drawn.
    message->draw(painter, QPointF(messageLeft, rect.top()), {}, painter->clipBoundingRect());

    painter->restore();
}

bool LogDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                            const QStyleOptionViewItem& option, const QModelIndex& index) {
    if (event->type() != QEvent::ToolTip)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    const LogEntry* entry =
        index.isValid() ? static_cast<const LogModel*>(index.model())->entry(index.row()) : nullptr;
    // No row under the pointer, or its entry has left the log: a tooltip still showing would
    // belong to another line.
    if (!entry) {
        QToolTip::hideText();
        return false;
    }
    // Given the row's rectangle, Qt hides the tooltip once the pointer leaves that row.
    QToolTip::showText(event->globalPos(), fullTimeText(entry->timestamp), view->viewport(),
                       option.rect);
    return true;
}

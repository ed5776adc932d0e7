#include "app/LogView.h"

#include "app/Appearance.h"
#include "app/LogModel.h"
#include "manager/SerialPortManager.h"

#include <QEvent>
#include <QFontMetrics>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QVBoxLayout>

QString timeOfDayFormat(const QLocale& locale) {
    const QString format = locale.timeFormat(QLocale::LongFormat);
    QString out;
    bool hasSeconds = false;
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format[i];
        qsizetype end = i + 1;
        if (c == u'\'') {
            // A quoted literal; '' inside it is a quote.
            while (end < format.size()) {
                if (format[end] == u'\'') {
                    if (end + 1 < format.size() && format[end + 1] == u'\'') {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
        } else {
            while (end < format.size() && format[end] == c)
                ++end;
        }
        if (c != u't') // the zone
            out += format.mid(i, end - i);
        hasSeconds = hasSeconds || c == u's';
        i = end;
    }
    if (!hasSeconds)
        return QStringLiteral("HH:mm:ss");
    // Brackets that held only the zone go with it.
    out.remove(QStringLiteral("()"));
    return out.simplified();
}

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
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    while (y < tallestRow) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
}

} // namespace

LogDelegate::LogDelegate(QListView* view)
    : QStyledItemDelegate(view), m_view(view), m_timeFormat(timeOfDayFormat(m_locale)) {}

QString LogDelegate::timeText(const QDateTime& timestamp) const {
    return m_locale.toString(timestamp.toLocalTime().time(), m_timeFormat);
}

int LogDelegate::rowWidth() const {
    return m_view->viewport()->width() - 2 * m_view->spacing();
}

const LogDelegate::Row& LogDelegate::row(const QModelIndex& index) const {
    const int width = rowWidth();
    if (width != m_measuredWidth) {
        m_rows.clear();
        m_measuredOrder.clear();
        m_messageHeights.clear();
        m_measuredWidth = width;
    }
    const LogEntry* entry = static_cast<const LogModel*>(index.model())->entry(index.row());
    if (!entry) {
        // Left the log since the last announcement; the next one removes the row.
        static const Row gone{QString(), 0,
                              QFontMetrics(Appearance::monospacedBodyFont()).height()};
        return gone;
    }
    if (const auto found = m_rows.constFind(entry->id); found != m_rows.cend())
        return *found;

    const QFontMetrics timeMetrics(Appearance::monospacedCaptionFont());
    if (const qint64 second = entry->timestamp.toSecsSinceEpoch(); second != m_second.utcSecond) {
        m_second.utcSecond = second;
        m_second.time = timeText(entry->timestamp);
        m_second.width = timeMetrics.horizontalAdvance(m_second.time);
    }
    Row row;
    row.time = m_second.time;
    row.timeWidth = m_second.width;
    const int messageWidth = width - row.timeWidth - timeToMessageGap;
    if (m_messageHeights.size() > 2 * SerialPortManager::maxLogEntries)
        m_messageHeights.clear();
    MessageHeight& message = m_messageHeights[entry->message];
    if (message.width != messageWidth) {
        const QTextOption::WrapMode wrapMode = wrapModeFor(entry->message);
        const auto layout = layoutOf(*entry, messageWidth, wrapMode);
        message = {messageWidth, int(std::ceil(layout->boundingRect().height())), wrapMode};
    }
    row.height = std::max(timeMetrics.height(), message.height);
    row.wrapMode = message.wrapMode;
    // Rows are measured in the log's order, so the first measured are the first gone; the
    // rows still in the log keep their measures when the oldest drop out.
    m_measuredOrder.push_back(entry->id);
    if (m_measuredOrder.size() > 2 * size_t(SerialPortManager::maxLogEntries)) {
        m_rows.remove(m_measuredOrder.front());
        m_measuredOrder.pop_front();
    }
    return *m_rows.insert(entry->id, row);
}

std::shared_ptr<const QTextLayout> LogDelegate::layoutOf(const LogEntry& entry, int width,
                                                         QTextOption::WrapMode wrapMode) const {
    const bool isLong = entry.message.size() > longMessage;
    if (isLong)
        for (const LaidOut& kept : m_longLayouts)
            if (kept.id == entry.id && kept.width == width)
                return kept.layout;

    QString text = entry.message;
    const QFont& font = Appearance::monospacedBodyFont();
    if (isLong) {
        // Only its start fits in a row: twice what that many lines of the font's own digits
        // would hold is plenty, and spares shaping the rest.
        const QFontMetrics metrics(font);
        const qsizetype lines = tallestRow / std::max(1, metrics.height()) + 1;
        const qsizetype perLine = width / std::max(1, metrics.horizontalAdvance(u'0')) + 1;
        text.truncate(std::min(text.size(), 2 * lines * perLine));
    }
    auto layout = std::make_shared<QTextLayout>(text, font);
    layOut(*layout, width, wrapMode);
    if (isLong) {
        m_longLayouts.push_front({entry.id, width, layout});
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

    painter->setFont(Appearance::monospacedCaptionFont());
    painter->setPen(Appearance::secondaryColor(option.palette));
    painter->drawText(QRect(rect.left(), rect.top(), measures.timeWidth, rect.height()),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, measures.time);

    const int messageLeft = rect.left() + measures.timeWidth + timeToMessageGap;
    const auto message = layoutOf(*entry, rect.right() + 1 - messageLeft, measures.wrapMode);
    painter->setPen(Appearance::messageColor(entry->type, option.palette));
    // Only the lines in sight are drawn.
    message->draw(painter, QPointF(messageLeft, rect.top()), {}, painter->clipBoundingRect());

    painter->restore();
}

LogView::LogView(SerialPortManager& manager, QWidget* parent)
    : QWidget(parent), m_model(new LogModel(manager, this)), m_list(new QListView(this)),
      m_delegate(new LogDelegate(m_list)) {
    m_list->setModel(m_model);
    m_list->setItemDelegate(m_delegate);
    m_list->setObjectName(QStringLiteral("logList"));
    m_list->setAccessibleName(tr("Log"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Rows wrap, so each has its own height. The view measures every row (from the delegate's
    // cache) but draws only the rows in sight.
    m_list->setUniformItemSizes(false);
    m_list->setResizeMode(QListView::Adjust);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Always shown: a scroll bar that came and went would change the wrap width and with it
    // the height that decided whether it is needed.
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list spaces rows by twice this and keeps it at its edges; the margin below makes up
    // the rest of the inset.
    m_list->setSpacing(rowSpacing / 2);
    // The panel paints the background, so the rounded corners show.
    m_list->setAutoFillBackground(false);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    const int margin = inset - rowSpacing / 2;
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(m_list);
    setFocusProxy(m_list);

    QObject::connect(m_model, &LogModel::changesAnnounced, this, &LogView::followNewest);
}

void LogView::followNewest() {
    // Lays the rows out at once, while every announced row still has its entry.
    if (m_model->rowCount() > 0)
        m_list->scrollToBottom();
}

void LogView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(m_list->hasFocus() ? QPen(palette().color(QPalette::Highlight), 1)
                                      : QPen(Qt::NoPen));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(area, cornerRadius, cornerRadius);
}

bool LogView::eventFilter(QObject* watched, QEvent* event) {
    // The panel shows keyboard focus on the list with its outline.
    if (watched == m_list &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

#pragma once

#include "app/log/LogText.h"

#include <QFont>
#include <QHash>
#include <QLocale>
#include <QStyledItemDelegate>
#include <QTextOption>
#include <QUuid>

#include <deque>
#include <limits>
#include <memory>

class QListView;
class QTextLayout;
struct LogEntry;

// Draws one log row: the time of day in small monospaced secondary text, 4 px, then the message
// in monospaced body text in its kind's colour, word-wrapped, and, for a line with a round trip,
// that time at the right edge in the time's style; all aligned at the top. All text is laid out
// as plain text, so markup and control characters from the device show as they are. Hovering a
// row shows its full date and time to the millisecond.
class LogDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit LogDelegate(QListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // `timestamp` (UTC) as this delegate shows it: local time of day in its locale.
    QString timeText(const QDateTime& timestamp) const;
    // What hovering the row of `timestamp` shows.
    QString fullTimeText(const QDateTime& timestamp) const;
    // The round trip as the row shows it.
    QString roundTripText(qint64 us) const;

    // The time column with milliseconds, or to the second. The view lays its rows out again.
    void setShowMilliseconds(bool on);
    bool showsMilliseconds() const { return m_showMilliseconds; }
    // Text at zoom `step` (Appearance::zoomFactor()). The view lays its rows out again.
    void setZoom(int step);
    int zoom() const { return m_zoom; }
    const QFont& bodyFont() const { return m_bodyFont; }
    const QFont& captionFont() const { return m_captionFont; }

    static constexpr int timeToMessageGap = 4;

private:
    struct Row {
        QString time;
        int timeWidth = 0;
        QString roundTrip;
        int roundTripWidth = 0;
        int height = 0;
        QTextOption::WrapMode wrapMode = QTextOption::WrapAtWordBoundaryOrAnywhere;
    };
    // The measures of the entry at `index`, made once per entry and row width: the view
    // re-measures every row on each change, and wrapping is costly.
    const Row& row(const QModelIndex& index) const;
    int rowWidth() const;
    void forgetMeasures() const;
    static int messageWidth(const Row& row, int rowWidth);
    // The message of `entry` laid out into `width`. Short ones are laid out afresh for each use;
    // long ones are laid out once and the last few kept, since laying out a message of a
    // hundred thousand characters takes longer than a frame.
    std::shared_ptr<const QTextLayout> layoutOf(const LogEntry& entry, int width,
                                                QTextOption::WrapMode wrapMode) const;

    QListView* m_view;
    QLocale m_locale;
    QString m_timeFormat;
    bool m_showMilliseconds = false;
    int m_zoom = 0;
    QFont m_bodyFont;
    QFont m_captionFont;
    mutable Row m_gone;
    mutable QHash<QUuid, Row> m_rows;
    mutable std::deque<QUuid> m_measuredOrder;
    mutable int m_measuredWidth = -1;

    // The lines of a flood share their second and mostly repeat their texts; formatting the
    // time and wrapping the message are what a new row costs.
    struct Second {
        qint64 utcSecond = std::numeric_limits<qint64>::min(); // or millisecond
        QString time;
        int width = 0;
    };
    struct MessageHeight {
        int width = -1;
        int height = 0;
        QTextOption::WrapMode wrapMode = QTextOption::WrapAtWordBoundaryOrAnywhere;
    };
    mutable Second m_second;
    mutable QHash<QString, MessageHeight> m_messageHeights;

    static constexpr qsizetype longMessage = 2000;
    static constexpr size_t keptLongLayouts = 4;
    struct LaidOut {
        QUuid id;
        int width = -1;
        std::shared_ptr<const QTextLayout> layout;
    };
    mutable std::deque<LaidOut> m_longLayouts; // newest first
};

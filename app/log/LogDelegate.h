#pragma once

#include "app/log/LogText.h"

#include <QFont>
#include <QHash>
#include <QLocale>
#include <QStyledItemDelegate>
#include <QTextOption>

#include <deque>
#include <limits>
#include <memory>
#include <vector>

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
        quint64 id = 0; // the LogEntry::id measured; 0: none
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
    // The height of `message` in `width`, and how it wraps.
    void measureMessage(const QString& message, int width, Row& row) const;
    int rowWidth() const;
    void forgetMeasures() const;
    static int messageWidth(const Row& row, int rowWidth);
    // `message`, of the entry `id`, laid out into `width`. Short ones are laid out afresh for each
    // use; long ones are laid out once and the last few kept, since laying out a message of a
    // hundred thousand characters takes longer than a frame.
    std::shared_ptr<const QTextLayout> layoutOf(const QString& message, quint64 id, int width,
                                                QTextOption::WrapMode wrapMode) const;

    QListView* m_view;
    QLocale m_locale;
    QString m_timeFormat;
    bool m_showMilliseconds = false;
    int m_zoom = 0;
    QFont m_bodyFont;
    QFont m_captionFont;
    mutable Row m_gone;
    // By LogEntry::id, which the log gives one after the other: the slot of an id is taken
    // again only by a row twice the log's length later, long gone by then.
    mutable std::vector<Row> m_rows;
    mutable int m_measuredWidth = -1;
    // A message of printable ASCII this much narrower than its width per character cannot
    // wrap: it is one line high, and takes no layout to tell (the lines of a flood are).
    struct OneLine {
        int widestAdvance = 0; // of the printable ASCII characters; 0: not yet measured
        int height = 0;        // of a line laid out as every message is
    };
    mutable OneLine m_oneLine;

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
        quint64 id = 0;
        int width = -1;
        std::shared_ptr<const QTextLayout> layout;
    };
    mutable std::deque<LaidOut> m_longLayouts; // newest first
};

#pragma once

#include <QHash>
#include <QLocale>
#include <QStyledItemDelegate>
#include <QTextOption>
#include <QUuid>
#include <QWidget>

#include <deque>
#include <limits>
#include <memory>

class LogModel;
class QListView;
class QTextLayout;
class SerialPortManager;
struct LogEntry;

// The locale's long time format without its time zone: hour (with AM/PM where the locale uses
// it), minutes and seconds.
QString timeOfDayFormat(const QLocale& locale);

// Draws one log row: the time of day in small monospaced secondary text, 4 px, then the message
// in monospaced body text in its kind's colour, word-wrapped, both aligned at the top. All text
// is laid out as plain text, so markup and control characters from the device show as they are.
class LogDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit LogDelegate(QListView* view);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // `timestamp` (UTC) as this delegate shows it: local time of day in its locale.
    QString timeText(const QDateTime& timestamp) const;

    static constexpr int timeToMessageGap = 4;

private:
    struct Row {
        QString time;
        int timeWidth = 0;
        int height = 0;
        QTextOption::WrapMode wrapMode = QTextOption::WrapAtWordBoundaryOrAnywhere;
    };
    // The measures of the entry at `index`, made once per entry and row width: the view
    // re-measures every row on each change, and wrapping is costly.
    const Row& row(const QModelIndex& index) const;
    int rowWidth() const;
    // The message of `entry` laid out into `width`. Short ones are laid out afresh for each use;
    // long ones are laid out once and the last few kept, since laying out a message of a
    // hundred thousand characters takes longer than a frame.
    std::shared_ptr<const QTextLayout> layoutOf(const LogEntry& entry, int width,
                                                QTextOption::WrapMode wrapMode) const;

    QListView* m_view;
    QLocale m_locale;
    QString m_timeFormat;
    mutable QHash<QUuid, Row> m_rows;
    mutable std::deque<QUuid> m_measuredOrder;
    mutable int m_measuredWidth = -1;

    // The lines of a flood share their second and mostly repeat their texts; formatting the
    // time and wrapping the message are what a new row costs.
    struct Second {
        qint64 utcSecond = std::numeric_limits<qint64>::min();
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

// Region 6 of the window: the log list on a rounded text-background panel. It follows the
// newest entry: after a change that leaves the log non-empty it scrolls to the bottom. The
// model announces changes at most once a frame, so a flood of lines from the device costs one
// layout, one scroll and one repaint per frame.
class LogView : public QWidget {
    Q_OBJECT
public:
    explicit LogView(SerialPortManager& manager, QWidget* parent = nullptr);

    QListView* list() const { return m_list; }
    LogModel* model() const { return m_model; }
    LogDelegate* delegate() const { return m_delegate; }

    static constexpr int cornerRadius = 4;
    static constexpr int rowSpacing = 2;
    static constexpr int inset = 4;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void followNewest();

    LogModel* m_model;
    QListView* m_list;
    LogDelegate* m_delegate;
};

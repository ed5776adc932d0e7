#include "app/LogView.h"

#include "app/Appearance.h"
#include "app/LogModel.h"
#include "manager/SerialPortManager.h"

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextLayout>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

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

QString LogDelegate::fullTimeText(const QDateTime& timestamp) const {
    return ::fullTimeText(timestamp, m_locale);
}

QString LogDelegate::roundTripText(qint64 us) const {
    return ::roundTripText(us, m_locale);
}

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
        m_rows.clear();
        m_measuredOrder.clear();
        m_messageHeights.clear();
        m_measuredWidth = width;
    }
    const LogEntry* entry = static_cast<const LogModel*>(index.model())->entry(index.row());
    if (!entry) {
        // Left the log since the last announcement; the next one removes the row.
        static const Row gone = [] {
            Row row;
            row.height = QFontMetrics(Appearance::monospacedBodyFont()).height();
            return row;
        }();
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
    if (entry->roundTripUs >= 0) {
        row.roundTrip = roundTripText(entry->roundTripUs);
        row.roundTripWidth = timeMetrics.horizontalAdvance(row.roundTrip);
    }
    const int messageWidth = LogDelegate::messageWidth(row, width);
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

    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorGroup group = !(option.state & QStyle::State_Enabled) ? QPalette::Disabled
                                       : (option.state & QStyle::State_Active) ? QPalette::Active
                                                                               : QPalette::Inactive;
    QPalette palette = option.palette;
    palette.setCurrentColorGroup(group);
    if (selected)
        painter->fillRect(rect, palette.brush(QPalette::Highlight));
    // Under the text: some styles fill the focus frame. Only the current row has it, whoever
    // asks for the row to be drawn.
    if ((option.state & QStyle::State_HasFocus) && index == m_view->currentIndex()) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
        focus.backgroundColor = palette.color(selected ? QPalette::Highlight : QPalette::Base);
        m_view->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, m_view);
    }
    // Kinds' colours would not read on the selection's.
    const QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;

    painter->setFont(Appearance::monospacedCaptionFont());
    painter->setPen(Appearance::secondaryColor(palette, textRole));
    painter->drawText(QRect(rect.left(), rect.top(), measures.timeWidth, rect.height()),
                      Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, measures.time);
    if (!measures.roundTrip.isEmpty())
        painter->drawText(QRect(rect.right() + 1 - measures.roundTripWidth, rect.top(),
                                measures.roundTripWidth, rect.height()),
                          Qt::AlignRight | Qt::AlignTop | Qt::TextSingleLine, measures.roundTrip);

    const int messageLeft = rect.left() + measures.timeWidth + timeToMessageGap;
    const auto message = layoutOf(*entry, messageWidth(measures, rect.width()), measures.wrapMode);
    painter->setPen(selected ? palette.color(textRole)
                             : Appearance::messageColor(entry->type, palette));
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
    if (!entry) {
        QToolTip::hideText();
        return false;
    }
    QToolTip::showText(event->globalPos(), fullTimeText(entry->timestamp), view->viewport(),
                       option.rect);
    return true;
}

// The list, with the one thing the view needs that QListView keeps to itself.
class LogList : public QListView {
public:
    using QListView::QListView;
    // Lays the rows out now rather than at the next turn of the event loop.
    void layOutNow() { executeDelayedItemsLayout(); }
};

namespace {

// How far the "new lines" button sits from the list's lower edge.
constexpr int newLinesMargin = 8;

QString defaultChoosePath(QWidget* parent, const QString& suggestedPath) {
    return QFileDialog::getSaveFileName(parent, LogView::tr("Save Log"), suggestedPath,
                                        LogView::tr("Text files (*.txt);;All files (*)"));
}

// Sets a flag for as long as it lives.
class Flag {
public:
    explicit Flag(bool& flag) : m_flag(flag), m_was(flag) { m_flag = true; }
    ~Flag() { m_flag = m_was; }
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;

private:
    bool& m_flag;
    bool m_was;
};

} // namespace

LogView::LogView(SerialPortManager& manager, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_model(new LogModel(manager, this)),
      m_list(new LogList(this)), m_delegate(new LogDelegate(m_list)),
      m_newLinesButton(new QPushButton(this)), m_menu(new QMenu(this)),
      m_choosePath(defaultChoosePath) {
    m_list->setModel(m_model);
    m_list->setItemDelegate(m_delegate);
    m_list->setObjectName(QStringLiteral("logList"));
    m_list->setAccessibleName(tr("Log"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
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
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);

    auto* layout = new QVBoxLayout(this);
    const int margin = inset - rowSpacing / 2;
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->addWidget(m_list);
    setFocusProxy(m_list);

    m_newLinesButton->setObjectName(QStringLiteral("newLinesButton"));
    m_newLinesButton->setFont(Appearance::calloutFont());
    // A click leaves the keyboard focus where it was; Tab still reaches it.
    m_newLinesButton->setFocusPolicy(Qt::TabFocus);
    m_newLinesButton->hide();
    QObject::connect(m_newLinesButton, &QPushButton::clicked, this, &LogView::jumpToNewest);

    makeActions();

    QObject::connect(m_model, &LogModel::changesAboutToBeAnnounced, this,
                     &LogView::beforeAnnouncement);
    QObject::connect(m_model, &LogModel::changesAnnounced, this, &LogView::afterAnnouncement);
    QScrollBar* bar = m_list->verticalScrollBar();
    QObject::connect(bar, &QScrollBar::valueChanged, this, &LogView::scrollPositionChanged);
    QObject::connect(bar, &QScrollBar::rangeChanged, this, &LogView::scrollRangeChanged);
    QObject::connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                     &LogView::updateActions);
    // Save Log... works on the manager's lines, which reach the list a little later.
    QObject::connect(&m_manager, &SerialPortManager::logEntryAppended, this, [this] {
        if (!m_saveAction->isEnabled())
            updateActions();
    });
    QObject::connect(&m_manager, &SerialPortManager::logCleared, this, &LogView::updateActions);
    QObject::connect(m_list, &QWidget::customContextMenuRequested, this, [this](QPoint at) {
        updateActions();
        m_menu->popup(m_list->viewport()->mapToGlobal(at));
    });
    updateActions();
}

QListView* LogView::list() const {
    return m_list;
}

void LogView::makeActions() {
    m_copyAction = new QAction(tr("&Copy"), this);
    m_copyAction->setShortcut(QKeySequence::Copy);
    // The list's own Ctrl+C would copy the current row's message alone.
    m_copyAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_list->addAction(m_copyAction);
    QObject::connect(m_copyAction, &QAction::triggered, this, &LogView::copySelection);

    m_copyAllAction = new QAction(tr("Copy &All"), this);
    QObject::connect(m_copyAllAction, &QAction::triggered, this, &LogView::copyAll);

    m_saveAction = new QAction(tr("&Save Log\u2026"), this);
    m_saveAction->setShortcut(QKeySequence::Save);
    m_saveAction->setShortcutContext(Qt::WindowShortcut);
    addAction(m_saveAction);
    QObject::connect(m_saveAction, &QAction::triggered, this, &LogView::saveLogAs);

    m_clearAction = new QAction(tr("C&lear"), this);
    QObject::connect(m_clearAction, &QAction::triggered, &m_manager, &SerialPortManager::clearLog);

    m_menu->addAction(m_copyAction);
    m_menu->addAction(m_copyAllAction);
    m_menu->addSeparator();
    m_menu->addAction(m_saveAction);
    if (!m_manager.pressRecordDirectory().isEmpty()) {
        m_openRecordAction = new QAction(tr("Open &Press Record Folder"), this);
        QObject::connect(m_openRecordAction, &QAction::triggered, this, [this] {
            const QString folder = m_manager.pressRecordDirectory();
            QDir().mkpath(folder); // there before the first press, so it can be shown
            if (m_openFolder)
                m_openFolder(folder);
            else
                QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        });
        m_menu->addAction(m_openRecordAction);
    }
    // addMenuAction() puts further entries here.
    m_menu->addSeparator();
    m_menu->addAction(m_clearAction);
}

void LogView::addMenuAction(QAction* action) {
    const QList<QAction*> actions = m_menu->actions();
    const qsizetype clear = actions.indexOf(m_clearAction);
    // Before the separator above Clear.
    m_menu->insertAction(actions.at(clear - 1), action);
}

void LogView::updateActions() {
    const bool hasLines = !m_manager.logEntries().empty();
    m_copyAction->setEnabled(m_list->selectionModel()->hasSelection());
    m_copyAllAction->setEnabled(hasLines);
    m_saveAction->setEnabled(hasLines);
}

void LogView::beforeAnnouncement(int removedFromFront, bool reset) {
    m_adjusting = true;
    m_resetting = reset;
    QScrollBar* bar = m_list->verticalScrollBar();
    m_valueBefore = bar->value();
    m_removedHeight = 0;
    if (reset || removedFromFront == 0)
        return;
    // The list would move a current row that leaves on to the next one, and announce that to
    // assistive technology, at every frame of a flood; it gets none instead.
    const QModelIndex current = m_list->currentIndex();
    if (current.isValid() && current.row() < removedFromFront)
        m_list->selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
    if (!m_following) {
        // The rows in view move up by the height of those that go.
        if (removedFromFront >= m_model->rowCount())
            m_removedHeight = -1;
        else
            m_removedHeight = m_list->visualRect(m_model->index(removedFromFront)).top() -
                              m_list->visualRect(m_model->index(0)).top();
    }
}

void LogView::afterAnnouncement() {
    // Still adjusting, since beforeAnnouncement().
    QScrollBar* bar = m_list->verticalScrollBar();
    // At once, while every announced row still has its entry.
    m_list->layOutNow();
    if (m_resetting)
        m_following = true;
    if (m_following)
        bar->setValue(bar->maximum());
    else
        bar->setValue(m_removedHeight < 0 ? 0 : std::max(0, m_valueBefore - m_removedHeight));
    m_adjusting = false;
    m_resetting = false;
    showNewLines();
    updateActions();
}

void LogView::scrollPositionChanged() {
    if (m_adjusting)
        return;
    const QScrollBar* bar = m_list->verticalScrollBar();
    setFollowing(bar->value() >= bar->maximum());
}

void LogView::scrollRangeChanged() {
    // A resize that makes the rows taller or the view shorter keeps a following view at the
    // bottom.
    if (m_adjusting || !m_following)
        return;
    Flag adjusting(m_adjusting);
    QScrollBar* bar = m_list->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LogView::setFollowing(bool following) {
    if (following == m_following)
        return;
    m_following = following;
    if (!following)
        m_unseenFrom = m_model->firstNumber() + m_model->rowCount();
    showNewLines();
}

void LogView::jumpToNewest() {
    const bool hadFocus = m_newLinesButton->hasFocus();
    setFollowing(true);
    {
        Flag adjusting(m_adjusting);
        m_list->layOutNow();
        QScrollBar* bar = m_list->verticalScrollBar();
        bar->setValue(bar->maximum());
    }
    if (hadFocus)
        m_list->setFocus(Qt::OtherFocusReason);
}

void LogView::showNewLines() {
    const qint64 end = m_model->firstNumber() + m_model->rowCount();
    const qint64 count = m_following ? 0 : end - std::max(m_unseenFrom, m_model->firstNumber());
    if (count <= 0) {
        m_newLinesButton->hide();
        return;
    }
    const QString text =
        count == 1 ? tr("1 new line") : tr("%1 new lines").arg(QLocale().toString(count));
    if (m_newLinesButton->text() != text) {
        m_newLinesButton->setText(text);
        m_newLinesButton->setAccessibleName(text);
        placeNewLinesButton();
    }
    if (m_newLinesButton->isHidden()) {
        placeNewLinesButton();
        m_newLinesButton->raise();
        m_newLinesButton->show();
    }
}

void LogView::placeNewLinesButton() {
    const QSize size = m_newLinesButton->sizeHint();
    const QRect area = m_list->viewport()->geometry().translated(m_list->geometry().topLeft());
    m_newLinesButton->setGeometry(area.center().x() - size.width() / 2,
                                  area.bottom() - newLinesMargin - size.height(), size.width(),
                                  size.height());
}

void LogView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeNewLinesButton();
}

QString LogView::selectedText() const {
    QList<int> rows;
    for (const QModelIndex& index : m_list->selectionModel()->selectedRows())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    QStringList lines;
    for (const int row : rows)
        if (const LogEntry* entry = m_model->entry(row))
            lines << copiedLine(*entry);
    return lines.join(u'\n');
}

QString LogView::allText() const {
    QStringList lines;
    for (const LogEntry& entry : m_manager.logEntries())
        lines << copiedLine(entry);
    return lines.join(u'\n');
}

void LogView::copySelection() {
    const QString text = selectedText();
    if (!text.isEmpty())
        QGuiApplication::clipboard()->setText(text);
}

void LogView::copyAll() {
    if (!m_manager.logEntries().empty())
        QGuiApplication::clipboard()->setText(allText());
}

void LogView::saveLogAs() {
    QString directory = m_saveDirectory;
    if (directory.isEmpty() || !QDir(directory).exists())
        directory = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (directory.isEmpty() || !QDir(directory).exists())
        directory = QDir::homePath();
    const QString name =
        QStringLiteral("tapwarden-log-") +
        QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd-HHmmss")) +
        QStringLiteral(".txt");
    const QString path = m_choosePath(window(), QDir(directory).filePath(name));
    if (path.isEmpty())
        return;
    m_saveDirectory = QFileInfo(path).absolutePath();
    saveLog(path);
}

bool LogView::saveLog(const QString& path) {
    QByteArray text;
    for (const LogEntry& entry : m_manager.logEntries()) {
        text += savedLine(entry).toUtf8();
        text += '\n';
    }
    // A temporary file beside it, renamed over it once complete: a failure leaves any file
    // already there as it was.
    QSaveFile file(path);
    bool saved = false;
    // Unbuffered: QSaveFile misses a short write when it flushes its buffer at commit (a full
    // disk), and would put the truncated file in place.
    if (file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        // A short write is retried; the retry tells why.
        qint64 written = 0;
        while (written < text.size()) {
            const qint64 n = file.write(text.constData() + written, text.size() - written);
            if (n <= 0)
                break;
            written += n;
        }
        saved = written == text.size() && file.commit();
    }
    if (saved) {
        m_manager.appendLog(QStringLiteral("Log saved to ") + path, LogEntryType::info);
        return true;
    }
    const QString error = file.errorString();
    file.cancelWriting();
    m_manager.appendLog(QStringLiteral("Could not save the log to ") + path + QStringLiteral(": ") +
                            error,
                        LogEntryType::error);
    auto* box =
        new QMessageBox(QMessageBox::Warning, tr("Save Log"),
                        tr("The log could not be saved to %1.").arg(path), QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("saveLogFailed"));
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(error);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal and without a nested event loop: the log goes on meanwhile.
    box->setWindowModality(Qt::WindowModal);
    box->open();
    return false;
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

#include "app/log/LogView.h"

#include "app/Appearance.h"
#include "app/log/LogAccessible.h"
#include "app/log/LogFile.h"
#include "app/log/LogList.h"
#include "app/log/LogModel.h"
#include "base/OutsideText.h"
#include "manager/SerialPortManager.h"

#include <QAction>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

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
    LogAccessible::install();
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
    m_list->viewport()->installEventFilter(this);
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
            const bool opened = m_openFolder
                                    ? m_openFolder(folder)
                                    : QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
            // Where it is, in the window, whether or not a file manager came up.
            if (opened)
                m_manager.appendLog(QStringLiteral("Press record folder: ") + plainText(folder),
                                    LogEntryType::info);
            else
                m_manager.appendLog(QStringLiteral("Nothing could open the press record folder ") +
                                        plainText(folder) +
                                        QStringLiteral(": open it with a file manager"),
                                    LogEntryType::error);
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
    QString error;
    const bool saved = writeLogFile(path, m_manager.logEntries(), &error);
    if (saved) {
        m_manager.appendLog(QStringLiteral("Log saved to ") + path, LogEntryType::info);
        return true;
    }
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

void LogView::setShowMilliseconds(bool on) {
    if (on == m_delegate->showsMilliseconds())
        return;
    m_delegate->setShowMilliseconds(on);
    measureAgain();
}

void LogView::setZoom(int step) {
    if (step == m_delegate->zoom())
        return;
    m_delegate->setZoom(step);
    measureAgain();
}

void LogView::measureAgain() {
    // Rows change height; a list at the bottom stays there.
    const bool following = m_following;
    {
        Flag adjusting(m_adjusting);
        m_list->measureAgain();
    }
    if (following)
        jumpToNewest();
    m_list->viewport()->update();
}

bool LogView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_list->viewport() && event->type() == QEvent::Wheel) {
        const auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            m_wheelZoom += wheel->angleDelta().y();
            // A notch is 120; touchpads send it in smaller pieces.
            const int steps = m_wheelZoom / 120;
            m_wheelZoom -= steps * 120;
            if (steps != 0)
                emit zoomRequested(steps);
            return true;
        }
    }
    // The panel shows keyboard focus on the list with its outline.
    if (watched == m_list &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

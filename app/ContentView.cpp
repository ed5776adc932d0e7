#include "app/ContentView.h"

#include "app/Appearance.h"
#include "app/ControlPanel.h"
#include "app/PressBoard.h"
#include "app/StatusLine.h"
#include "app/Teams.h"
#include "app/log/LogHeader.h"
#include "app/log/LogView.h"
#include "manager/Settings.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>

const QString ContentView::readyMessage =
    QStringLiteral("USB Serial Monitor ready. Select a port and click Connect.");

ContentView::ContentView(SerialPortManager::Options options, QWidget* parent)
    : ContentView(std::make_unique<SerialPortManager>(std::move(options)), parent) {}

ContentView::ContentView(std::unique_ptr<SerialPortManager> manager, QWidget* parent)
    : QWidget(parent), m_manager(std::move(manager)) {
    Q_ASSERT(m_manager);
    m_teams = new Teams(this);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(Appearance::regionSpacing);
    m_controls = new ControlPanel(*m_manager, *m_teams);
    column->addWidget(m_controls);
    m_statusLine = new StatusLine(*m_manager);
    column->addWidget(m_statusLine);
    // The board above the log, the line between them where the host puts it.
    m_board = new PressBoard(*m_manager, *m_teams);
    m_logPanel = new QWidget;
    auto* logColumn = new QVBoxLayout(m_logPanel);
    logColumn->setContentsMargins(0, 0, 0, 0);
    logColumn->setSpacing(Appearance::regionSpacing);
    m_logHeader = new LogHeader(*m_manager);
    logColumn->addWidget(m_logHeader);
    m_logView = new LogView(*m_manager);
    logColumn->addWidget(m_logView, 1);
    m_splitter = new QSplitter(Qt::Vertical);
    m_splitter->setObjectName(QStringLiteral("boardSplitter"));
    m_splitter->setChildrenCollapsible(false);
    m_splitter->addWidget(m_board);
    m_splitter->addWidget(m_logPanel);
    // The board first: it is what the room reads.
    m_splitter->setStretchFactor(0, 3);
    m_splitter->setStretchFactor(1, 2);
    column->addWidget(m_splitter, 1);

    QObject::connect(m_logHeader->millisecondsBox(), &QCheckBox::clicked, this,
                     &ContentView::setShowMilliseconds);
    makeTabOrder();
    makeShortcuts();
}

void ContentView::makeTabOrder() {
    // The panel orders its own controls; the board's and the log's follow them.
    QWidget* const order[] = {m_controls->lastInTabOrder(),
                              m_board->previousQuestionButton(),
                              m_board->questionField(),
                              m_board->newQuizButton(),
                              m_board->fullScreenButton(),
                              m_board->nextQuestionButton(),
                              m_logHeader->millisecondsBox(),
                              m_logHeader->clearButton(),
                              m_logView->list()};
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void ContentView::makeShortcuts() {
    // Beside the access keys of the labels and buttons. Clicking a disabled button does nothing.
    auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    QObject::connect(refresh, &QShortcut::activated, m_controls->refreshButton(),
                     &QPushButton::click);
    auto* clear = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    QObject::connect(clear, &QShortcut::activated, m_logHeader->clearButton(), &QPushButton::click);
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    QObject::connect(quit, &QShortcut::activated, this, [this] { window()->close(); });

    // Space is the host's key between questions. A text field takes its spaces first (they
    // override shortcuts), so typing a space there stays a space; Esc leaves the field
    // (keyPressEvent()), and Space is the next question again.
    auto* next = new QShortcut(QKeySequence(Qt::Key_Space), this);
    // A key held down past the keyboard's repeat delay is still one question.
    next->setAutoRepeat(false);
    QObject::connect(next, &QShortcut::activated, m_board->nextQuestionButton(),
                     &QPushButton::click);
    auto* fullScreen = new QShortcut(QKeySequence(Qt::Key_F11), this);
    QObject::connect(fullScreen, &QShortcut::activated, this,
                     [this] { setBoardOnly(!m_boardOnly); });
    m_leaveBoardOnly = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    m_leaveBoardOnly->setEnabled(false);
    QObject::connect(m_leaveBoardOnly, &QShortcut::activated, this,
                     [this] { setBoardOnly(false); });
    QObject::connect(m_board, &PressBoard::fullScreenToggled, this,
                     [this] { setBoardOnly(!m_boardOnly); });

    // Ctrl++ (and Ctrl+=, the same key unshifted), Ctrl+-, Ctrl+0 and Ctrl with the wheel.
    const auto zoomKeys = [this](std::initializer_list<QKeySequence> keys, auto action) {
        for (const QKeySequence& key : keys) {
            auto* shortcut = new QShortcut(key, this);
            QObject::connect(shortcut, &QShortcut::activated, this, action);
        }
    };
    zoomKeys({QKeySequence::ZoomIn, QKeySequence(Qt::CTRL | Qt::Key_Equal)},
             [this] { setZoom(m_zoom + 1); });
    zoomKeys({QKeySequence::ZoomOut}, [this] { setZoom(m_zoom - 1); });
    zoomKeys({QKeySequence(Qt::CTRL | Qt::Key_0)}, [this] { setZoom(0); });
    QObject::connect(m_logView, &LogView::zoomRequested, this,
                     [this](int steps) { setZoom(m_zoom + steps); });
    QObject::connect(m_board, &PressBoard::zoomRequested, this,
                     [this](int steps) { setZoom(m_zoom + steps); });
    QObject::connect(m_splitter, &QSplitter::splitterMoved, this, &ContentView::splitterMoved);
}

void ContentView::setShowMilliseconds(bool on) {
    m_logHeader->millisecondsBox()->setChecked(on);
    if (on == m_showMilliseconds)
        return;
    m_showMilliseconds = on;
    m_logView->setShowMilliseconds(on);
    emit showMillisecondsChanged(on);
}

void ContentView::setZoom(int step) {
    step = std::clamp(step, Settings::smallestZoom, Settings::largestZoom);
    if (step == m_zoom)
        return;
    m_zoom = step;
    m_logView->setZoom(step);
    m_board->setZoom(step);
    emit zoomChanged(step);
}

QByteArray ContentView::splitterState() const {
    return m_splitter->saveState();
}

void ContentView::restoreSplitterState(const QByteArray& state) {
    m_splitter->restoreState(state);
}

void ContentView::setBoardOnly(bool on) {
    if (on == m_boardOnly)
        return;
    m_boardOnly = on;
    m_leaveBoardOnly->setEnabled(on);
    m_board->setFullScreenShown(on);
    QWidget* top = window();
    if (on) {
        // Everything but the board goes, the window fills its screen.
        m_hiddenForBoard.clear();
        for (QWidget* region : findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (region != m_splitter && region->isVisibleTo(this)) {
                m_hiddenForBoard << region;
                region->hide();
            }
        m_logPanel->hide();
        m_splitter->handle(1)->hide();
        m_statesBeforeBoardOnly = top->windowState();
        top->setWindowState((m_statesBeforeBoardOnly & ~Qt::WindowMinimized) |
                            Qt::WindowFullScreen);
    } else {
        for (QWidget* region : std::as_const(m_hiddenForBoard))
            region->show();
        m_hiddenForBoard.clear();
        m_logPanel->show();
        m_splitter->handle(1)->show();
        top->setWindowState(m_statesBeforeBoardOnly & ~Qt::WindowFullScreen);
    }
}

ContentView::~ContentView() {
    // The views read the manager until they are gone, so they go first.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_shownBefore)
        return;
    m_shownBefore = true;
    m_manager->refreshPorts();
    m_manager->appendLog(readyMessage, LogEntryType::info);
}

void ContentView::keyPressEvent(QKeyEvent* event) {
    // Esc in a text field, which has no use for it: out of the field, so that Space is the next
    // question again. Focus goes to the log, the window's part that takes no text.
    QWidget* focus = QApplication::focusWidget();
    const auto* box = qobject_cast<QComboBox*>(focus);
    const bool inText = qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
                        (box && box->isEditable());
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && inText &&
        isAncestorOf(focus)) {
        if (m_logView->list()->isVisible())
            m_logView->list()->setFocus(Qt::ShortcutFocusReason);
        else
            focus->clearFocus();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ContentView::showSettingsProblem(const QString& problem) {
    m_controls->showSettingsProblem(problem);
}

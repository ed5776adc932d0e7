#include "app/ContentView.h"

#include "app/Appearance.h"
#include "app/LogView.h"
#include "app/PlainToolTip.h"
#include "app/PressBoard.h"
#include "app/StatusLine.h"
#include "manager/Settings.h"
#include "reactions/UrlPrefix.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int regionSpacing = 12;
constexpr int portPickerMinimumWidth = 200;
constexpr int baudPickerWidth = 180;
// A label and its drop-down list are one item of a row, so they sit closer than two items.
constexpr int labelSpacing = 4;

// A titled group whose items sit in one vertically centred row.
QGroupBox* group(const QString& title, const QString& name, QHBoxLayout*& row) {
    auto* box = new QGroupBox(title);
    box->setObjectName(name);
    row = new QHBoxLayout(box);
    return box;
}

QLabel* labelFor(const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setBuddy(buddy);
    return label;
}

// `control` with its label before it, as one item of a row.
QHBoxLayout* labelled(const QString& text, QWidget* control) {
    auto* item = new QHBoxLayout;
    item->setSpacing(labelSpacing);
    item->addWidget(labelFor(text, control), 0, Qt::AlignVCenter);
    item->addWidget(control, 1, Qt::AlignVCenter);
    return item;
}

// Says what keeps a setting from working, beside it; hidden while nothing does.
QLabel* problemLabel(const QString& name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Appearance::red());
    label->setPalette(palette);
    label->setFont(Appearance::calloutFont());
    label->hide();
    return label;
}

// A borderless push button. Styles draw a button's keyboard focus as part of its frame, which a
// borderless one lacks, so it draws the focus frame itself.
class BorderlessButton : public QPushButton {
public:
    explicit BorderlessButton(const QString& text) : QPushButton(text) { setFlat(true); }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPushButton::paintEvent(event);
        if (!hasFocus())
            return;
        QStylePainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this); // the style shows it only after keyboard navigation
        option.backgroundColor = palette().color(QPalette::Button);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
    }
};

} // namespace

const QString ContentView::readyMessage =
    QStringLiteral("USB Serial Monitor ready. Select a port and click Connect.");

ContentView::ContentView(SerialPortManager::Options options, QWidget* parent)
    : QWidget(parent), m_manager(std::make_unique<SerialPortManager>(std::move(options))) {
    auto* column = new QVBoxLayout(this);
    column->setSpacing(regionSpacing);
    column->addWidget(makeConnectionGroup());
    column->addWidget(makeApiGroup());
    column->addWidget(makeOptionsGroup());
    m_statusLine = new StatusLine(*m_manager);
    column->addWidget(m_statusLine);
    // The board above the log, the line between them where the host puts it.
    m_board = new PressBoard(*m_manager);
    m_logPanel = new QWidget;
    auto* logColumn = new QVBoxLayout(m_logPanel);
    logColumn->setContentsMargins(0, 0, 0, 0);
    logColumn->setSpacing(regionSpacing);
    logColumn->addWidget(makeLogHeader());
    m_logView = new LogView(*m_manager);
    logColumn->addWidget(m_logView, 1);
    m_splitter = new QSplitter(Qt::Vertical);
    m_splitter->setObjectName(QStringLiteral("boardSplitter"));
    m_splitter->setChildrenCollapsible(false);
    m_splitter->addWidget(m_board);
    m_splitter->addWidget(m_logPanel);
    m_splitter->setStretchFactor(0, 2);
    m_splitter->setStretchFactor(1, 3);
    column->addWidget(m_splitter, 1);

    setTabOrder(m_portPicker, m_baudPicker);
    setTabOrder(m_baudPicker, m_refreshButton);
    setTabOrder(m_refreshButton, m_connectButton);
    setTabOrder(m_connectButton, m_urlField);
    setTabOrder(m_urlField, m_playSoundBox);
    setTabOrder(m_playSoundBox, m_apiRequestBox);
    setTabOrder(m_apiRequestBox, m_board->fullScreenButton());
    setTabOrder(m_board->fullScreenButton(), m_board->nextQuestionButton());
    setTabOrder(m_board->nextQuestionButton(), m_millisecondsBox);
    setTabOrder(m_millisecondsBox, m_clearButton);
    setTabOrder(m_clearButton, m_logView->list());

    // Beside the access keys of the labels and buttons. Clicking a disabled button does nothing.
    auto* refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    QObject::connect(refresh, &QShortcut::activated, m_refreshButton, &QPushButton::click);
    auto* clear = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    QObject::connect(clear, &QShortcut::activated, m_clearButton, &QPushButton::click);
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
    QObject::connect(quit, &QShortcut::activated, this, [this] { window()->close(); });
    makeShortcuts();

    bind();
}

void ContentView::makeShortcuts() {
    // Space is the host's key between questions. A text field takes its spaces first (they
    // override shortcuts), so typing a space there stays a space.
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
    m_millisecondsBox->setChecked(on);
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

QWidget* ContentView::makeConnectionGroup() {
    QHBoxLayout* row = nullptr;
    QGroupBox* box = group(tr("Connection"), QStringLiteral("connectionGroup"), row);

    m_portPicker = new QComboBox;
    m_portPicker->setObjectName(QStringLiteral("portPicker"));
    m_portPicker->setAccessibleName(tr("Port"));
    m_portPicker->setMinimumWidth(portPickerMinimumWidth);
    m_portPicker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // A port the discovery does not list (a pseudo-terminal, a link to one) can be typed in.
    m_portPicker->setEditable(true);
    m_portPicker->setInsertPolicy(QComboBox::NoInsert);
    m_portPicker->lineEdit()->setObjectName(QStringLiteral("portPath"));

    m_baudPicker = new QComboBox;
    m_baudPicker->setObjectName(QStringLiteral("baudPicker"));
    m_baudPicker->setAccessibleName(tr("Baud Rate"));
    m_baudPicker->setFixedWidth(baudPickerWidth);
    for (const qint64 rate : SerialPortManager::baudRates())
        m_baudPicker->addItem(tr("%1", "baud rate in the list").arg(rate), rate);

    // Buttons and check boxes are announced by their text without the access key's "&".
    m_refreshButton = new QPushButton(tr("&Refresh"));
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    m_refreshButton->setToolTip(tr("Refresh the port list (F5)"));
    m_connectButton = new QPushButton;
    m_connectButton->setObjectName(QStringLiteral("connectButton"));

    row->addLayout(labelled(tr("&Port"), m_portPicker), 1);
    row->addLayout(labelled(tr("&Baud Rate"), m_baudPicker), 0);
    row->addWidget(m_refreshButton, 0, Qt::AlignVCenter);
    row->addWidget(m_connectButton, 0, Qt::AlignVCenter);
    return box;
}

QWidget* ContentView::makeApiGroup() {
    // The row, and under the field the reason it cannot work, while it cannot: beside it, the
    // reason would squeeze the field while the user types.
    auto* box = new QGroupBox(tr("API"));
    box->setObjectName(QStringLiteral("apiGroup"));
    auto* grid = new QGridLayout(box);
    grid->setVerticalSpacing(0);
    m_urlField = new QLineEdit;
    m_urlField->setObjectName(QStringLiteral("urlField"));
    m_urlField->setAccessibleName(tr("URL Prefix"));
    // Only how to fill it in: an empty prefix is no prefix, not the default.
    m_urlField->setPlaceholderText(tr("Server address, starting with http:// or https://"));
    m_urlMark = m_urlField->addAction(style()->standardIcon(QStyle::SP_MessageBoxWarning),
                                      QLineEdit::TrailingPosition);
    m_urlMark->setObjectName(QStringLiteral("urlMark"));
    m_urlProblem = problemLabel(QStringLiteral("urlProblem"));
    grid->addWidget(labelFor(tr("&URL Prefix:"), m_urlField), 0, 0, Qt::AlignVCenter);
    grid->addWidget(m_urlField, 0, 1, Qt::AlignVCenter);
    grid->addWidget(m_urlProblem, 1, 1);
    grid->setColumnStretch(1, 1);
    return box;
}

QWidget* ContentView::makeOptionsGroup() {
    QHBoxLayout* row = nullptr;
    QGroupBox* box = group(tr("Options"), QStringLiteral("optionsGroup"), row);
    m_playSoundBox = new QCheckBox(tr("Play &sound locally"));
    m_playSoundBox->setObjectName(QStringLiteral("playSoundBox"));
    m_soundProblem = problemLabel(QStringLiteral("soundProblem"));
    m_apiRequestBox = new QCheckBox(tr("Make &API request"));
    m_apiRequestBox->setObjectName(QStringLiteral("apiRequestBox"));
    row->addWidget(m_playSoundBox, 0, Qt::AlignVCenter);
    row->addWidget(m_soundProblem, 0, Qt::AlignVCenter);
    row->addWidget(m_apiRequestBox, 0, Qt::AlignVCenter);
    row->addStretch(1);
    // Settings: a save that fails marks the window until one works again.
    m_settingsProblem = problemLabel(QStringLiteral("settingsProblem"));
    row->addWidget(m_settingsProblem, 0, Qt::AlignVCenter);
    return box;
}

void ContentView::showSettingsProblem(const QString& problem) {
    // The short mark here; the whole reason, which names the file, in its tooltip and the log.
    m_settingsProblem->setText(problem.isEmpty() ? QString() : tr("Settings not saved"));
    m_settingsProblem->setToolTip(
        problem.isEmpty() ? QString() : plainToolTip(tr("Settings not saved: %1").arg(problem)));
    m_settingsProblem->setAccessibleDescription(problem);
    m_settingsProblem->setVisible(!problem.isEmpty());
}

QWidget* ContentView::makeLogHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(tr("Log"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Appearance::headlineFont());
    m_millisecondsBox = new QCheckBox(tr("Show &milliseconds"));
    m_millisecondsBox->setObjectName(QStringLiteral("millisecondsBox"));
    m_millisecondsBox->setFont(Appearance::calloutFont());
    QObject::connect(m_millisecondsBox, &QCheckBox::clicked, this,
                     &ContentView::setShowMilliseconds);
    m_clearButton = new BorderlessButton(tr("C&lear"));
    m_clearButton->setObjectName(QStringLiteral("clearButton"));
    m_clearButton->setToolTip(tr("Clear the log (Ctrl+L)"));
    m_clearButton->setFont(Appearance::calloutFont());
    row->addWidget(title, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(m_millisecondsBox, 0, Qt::AlignVCenter);
    row->addWidget(m_clearButton, 0, Qt::AlignVCenter);
    return header;
}

void ContentView::bind() {
    SerialPortManager* m = m_manager.get();

    // Controls write on the user's actions (activated, clicked), and the manager announces only
    // real changes, so showing a new value never writes it back. The URL field writes every
    // change of its text, typed or set through the accessibility interface; the manager's
    // value is shown only when it differs, so the two never chase each other.
    QObject::connect(m_portPicker, &QComboBox::activated, m, [this](int index) {
        m_manager->setSelectedPort(m_portPicker->itemData(index).toString());
        showSelectedPort();
    });
    // A typed path, or an item's text as the list put it there.
    QObject::connect(m_portPicker->lineEdit(), &QLineEdit::editingFinished, m, [this] {
        const QString text = m_portPicker->lineEdit()->text().trimmed();
        const int index = m_portPicker->findText(text, Qt::MatchExactly);
        m_manager->setSelectedPort(index >= 0 ? m_portPicker->itemData(index).toString() : text);
        showSelectedPort();
    });
    QObject::connect(m_baudPicker, &QComboBox::activated, m, [this](int index) {
        m_manager->setSelectedBaudRate(m_baudPicker->itemData(index).toLongLong());
    });
    QObject::connect(m_refreshButton, &QPushButton::clicked, m, &SerialPortManager::refreshPorts);
    QObject::connect(m_connectButton, &QPushButton::clicked, this,
                     &ContentView::connectOrDisconnect);
    QObject::connect(m_urlField, &QLineEdit::textChanged, m, &SerialPortManager::setUrlPrefix);
    QObject::connect(m_playSoundBox, &QCheckBox::clicked, m,
                     &SerialPortManager::setPlaySoundLocally);
    QObject::connect(m_apiRequestBox, &QCheckBox::clicked, m,
                     &SerialPortManager::setMakeApiRequest);
    QObject::connect(m_clearButton, &QPushButton::clicked, m, &SerialPortManager::clearLog);

    QObject::connect(m, &SerialPortManager::availablePortInfosChanged, this,
                     &ContentView::showPorts);
    QObject::connect(m, &SerialPortManager::selectedPortChanged, this,
                     &ContentView::showSelectedPort);
    QObject::connect(m, &SerialPortManager::selectedBaudRateChanged, this,
                     &ContentView::showSelectedBaudRate);
    QObject::connect(m, &SerialPortManager::isConnectedChanged, this,
                     &ContentView::showConnectionState);
    QObject::connect(m, &SerialPortManager::isReconnectingChanged, this,
                     &ContentView::showConnectionState);
    QObject::connect(m, &SerialPortManager::urlPrefixChanged, this, &ContentView::showUrlPrefix);
    QObject::connect(m, &SerialPortManager::soundProblemChanged, this,
                     &ContentView::showSoundProblem);
    QObject::connect(m, &SerialPortManager::playSoundLocallyChanged, this,
                     [this] { m_playSoundBox->setChecked(m_manager->playSoundLocally()); });
    QObject::connect(m, &SerialPortManager::makeApiRequestChanged, this,
                     [this] { m_apiRequestBox->setChecked(m_manager->makeApiRequest()); });

    showPorts();
    showSelectedBaudRate();
    showConnectionState();
    showUrlPrefix();
    showSoundProblem();
    m_playSoundBox->setChecked(m->playSoundLocally());
    m_apiRequestBox->setChecked(m->makeApiRequest());
}

void ContentView::showPorts() {
    const QList<PortInfo>& ports = m_manager->availablePortInfos();
    // A path being typed survives a box plugged in meanwhile.
    QLineEdit* path = m_portPicker->lineEdit();
    const bool typing = path->hasFocus() && path->isModified();
    const QString typed = path->text();
    const int cursor = path->cursorPosition();
    m_portPicker->clear();
    if (ports.isEmpty())
        m_portPicker->addItem(tr("No ports found"), QString());
    // The path first, so that it shows even when the rest is cut off; the value stays the path.
    for (const PortInfo& port : ports) {
        const QString text = port.description.isEmpty()
                                 ? port.path
                                 : port.path + QStringLiteral(" \u2014 ") + port.description;
        m_portPicker->addItem(text, port.path);
        m_portPicker->setItemData(m_portPicker->count() - 1, plainToolTip(text), Qt::ToolTipRole);
    }
    // The closed list may cut a long name short; the open one shows every name whole.
    QAbstractItemView* popup = m_portPicker->view();
    const QFontMetrics metrics(popup->font());
    int widest = 0;
    for (int i = 0; i < m_portPicker->count(); ++i)
        widest = std::max(widest, metrics.horizontalAdvance(m_portPicker->itemText(i)));
    const QStyle* style = popup->style();
    popup->setMinimumWidth(widest + 2 * popup->frameWidth() +
                           4 * style->pixelMetric(QStyle::PM_FocusFrameHMargin) +
                           style->pixelMetric(QStyle::PM_ScrollBarExtent));
    showSelectedPort();
    if (typing) {
        path->setText(typed);
        path->setCursorPosition(cursor);
        path->setModified(true);
    }
}

void ContentView::showSelectedPort() {
    const QString& port = m_manager->selectedPort();
    const int index = m_portPicker->findData(port);
    m_portPicker->setCurrentIndex(index);
    // The path alone, also one no item has (typed, or the open connection's); with none, the
    // "No ports found" item says why.
    if (index < 0 || !port.isEmpty())
        m_portPicker->setEditText(port);
    m_portPicker->setToolTip(plainToolTip(index >= 0 ? m_portPicker->itemText(index) : port));
    showConnectionState();
}

void ContentView::showSelectedBaudRate() {
    m_baudPicker->setCurrentIndex(m_baudPicker->findData(m_manager->selectedBaudRate()));
}

void ContentView::showConnectionState() {
    const bool connected = m_manager->isConnected();
    // Waiting for an unplugged box is part of the connection: Disconnect ends the wait.
    const bool inUse = connected || m_manager->isReconnecting();
    m_refreshButton->setEnabled(!connected);
    m_connectButton->setText(inUse ? tr("&Disconnect") : tr("&Connect"));
    m_connectButton->setEnabled(inUse || !m_manager->selectedPort().isEmpty());
}

void ContentView::showUrlPrefix() {
    const QString& prefix = m_manager->urlPrefix();
    // Only when it differs, so that typing keeps the cursor where it is.
    if (m_urlField->text() != prefix)
        m_urlField->setText(prefix);

    const QString problem = checkUrlPrefix(prefix).problem;
    const QString sentence =
        problem.isEmpty() ? QString() : tr("Requests need a prefix that %1").arg(problem);
    m_urlMark->setVisible(!problem.isEmpty());
    m_urlMark->setToolTip(sentence);
    m_urlProblem->setText(sentence);
    m_urlProblem->setVisible(!problem.isEmpty());
    m_urlField->setToolTip(sentence);
    m_urlField->setAccessibleDescription(sentence);
}

void ContentView::showSoundProblem() {
    const QString& problem = m_manager->soundProblem();
    const QString sentence = problem.isEmpty() ? QString() : tr("No sound: %1").arg(problem);
    m_soundProblem->setText(sentence);
    m_soundProblem->setVisible(!problem.isEmpty());
    m_playSoundBox->setToolTip(sentence);
    m_playSoundBox->setAccessibleDescription(sentence);
}

void ContentView::connectOrDisconnect() {
    if (m_manager->isConnected() || m_manager->isReconnecting())
        m_manager->disconnect();
    else
        m_manager->connect();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_started)
        return;
    m_started = true;
    m_manager->refreshPorts();
    m_manager->appendLog(readyMessage, LogEntryType::info);
}

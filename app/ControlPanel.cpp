#include "app/ControlPanel.h"

#include "app/Appearance.h"
#include "app/PlainToolTip.h"
#include "app/Teams.h"
#include "manager/SerialPortManager.h"
#include "manager/Settings.h"
#include "reactions/UrlPrefix.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr int portPickerMinimumWidth = 200;
constexpr int baudPickerWidth = 180;
// A label and its drop-down list are one item of a row, so they sit closer than two items.
constexpr int labelSpacing = 4;
// Above and below a group's row: the board below the groups needs the height more.
constexpr int groupRowMargin = 4;

// A titled group whose items sit in one vertically centred row.
QGroupBox* group(const QString& title, const QString& name, QHBoxLayout*& row) {
    auto* box = new QGroupBox(title);
    box->setObjectName(name);
    row = new QHBoxLayout(box);
    // -1: the style's own.
    row->setContentsMargins(-1, groupRowMargin, -1, groupRowMargin);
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

} // namespace

ControlPanel::ControlPanel(SerialPortManager& manager, Teams& teams, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_teams(teams) {
    // The groups sit as far apart as the window's other regions.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(Appearance::regionSpacing);
    column->addWidget(makeConnectionGroup());
    column->addWidget(makeOptionsGroup());
    column->addWidget(makeTeamsGroup());

    setTabOrder(m_portPicker, m_baudPicker);
    setTabOrder(m_baudPicker, m_refreshButton);
    setTabOrder(m_refreshButton, m_connectButton);
    setTabOrder(m_connectButton, m_urlField);
    setTabOrder(m_urlField, m_playSoundBox);
    setTabOrder(m_playSoundBox, m_apiRequestBox);
    setTabOrder(m_apiRequestBox, m_colorPickers[0]);
    setTabOrder(m_colorPickers[0], m_nameFields[0]);
    setTabOrder(m_nameFields[0], m_colorPickers[1]);
    setTabOrder(m_colorPickers[1], m_nameFields[1]);

    bind();
}

QWidget* ControlPanel::lastInTabOrder() const {
    return m_nameFields[1];
}

QWidget* ControlPanel::makeConnectionGroup() {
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

QWidget* ControlPanel::makeOptionsGroup() {
    // The prefix and the two options in a row; under the field the reason it cannot work,
    // while it cannot: beside it, the reason would squeeze the field while the user types.
    auto* box = new QGroupBox(tr("Options"));
    box->setObjectName(QStringLiteral("optionsGroup"));
    auto* grid = new QGridLayout(box);
    grid->setVerticalSpacing(0);
    grid->setContentsMargins(-1, groupRowMargin, -1, groupRowMargin);
    m_urlField = new QLineEdit;
    m_urlField->setObjectName(QStringLiteral("urlField"));
    m_urlField->setAccessibleName(tr("URL Prefix"));
    // Only how to fill it in: an empty prefix is no prefix, not the default.
    m_urlField->setPlaceholderText(tr("Server address, starting with http:// or https://"));
    m_urlMark = m_urlField->addAction(style()->standardIcon(QStyle::SP_MessageBoxWarning),
                                      QLineEdit::TrailingPosition);
    m_urlMark->setObjectName(QStringLiteral("urlMark"));
    m_urlProblem = problemLabel(QStringLiteral("urlProblem"));
    m_playSoundBox = new QCheckBox(tr("Play &sound locally"));
    m_playSoundBox->setObjectName(QStringLiteral("playSoundBox"));
    m_soundProblem = problemLabel(QStringLiteral("soundProblem"));
    m_apiRequestBox = new QCheckBox(tr("Make &API request"));
    m_apiRequestBox->setObjectName(QStringLiteral("apiRequestBox"));
    // Settings: a save that fails marks the window until one works again.
    m_settingsProblem = problemLabel(QStringLiteral("settingsProblem"));
    grid->addWidget(labelFor(tr("&URL Prefix:"), m_urlField), 0, 0, Qt::AlignVCenter);
    grid->addWidget(m_urlField, 0, 1, Qt::AlignVCenter);
    grid->addWidget(m_playSoundBox, 0, 2, Qt::AlignVCenter);
    grid->addWidget(m_soundProblem, 0, 3, Qt::AlignVCenter);
    grid->addWidget(m_apiRequestBox, 0, 4, Qt::AlignVCenter);
    grid->addWidget(m_urlProblem, 1, 1);
    grid->addWidget(m_settingsProblem, 1, 2, 1, 3, Qt::AlignRight);
    grid->setColumnStretch(1, 1);
    return box;
}

QWidget* ControlPanel::makeTeamsGroup() {
    QHBoxLayout* row = nullptr;
    QGroupBox* box = group(tr("Teams"), QStringLiteral("teamsGroup"), row);
    for (int i = 0; i < 2; ++i) {
        const QChar button = Teams::buttons[i];
        // The label names the colour for a screen reader (which names a combo box by its
        // label), the name field has its own name; the colour first, so that the two read as
        // "Button 1: teal, Team Red".
        auto* colors = new QComboBox;
        colors->setObjectName(QStringLiteral("button%1Color").arg(button));
        colors->setAccessibleName(tr("Button %1 colour").arg(button));
        for (const Appearance::ButtonHue& hue : Appearance::buttonHues()) {
            QPixmap swatch(16, 16);
            swatch.fill(button == u'2' ? hue.lightTile : hue.darkTile);
            colors->addItem(QIcon(swatch), QCoreApplication::translate("Appearance", hue.name),
                            hue.word);
        }
        auto* name = new QLineEdit;
        name->setObjectName(QStringLiteral("button%1Name").arg(button));
        name->setAccessibleName(tr("Button %1 name").arg(button));
        name->setPlaceholderText(tr("Button %1").arg(button));
        name->setMaxLength(int(Settings::maxButtonNameLength));
        name->setToolTip(tr("The team of button %1, as the board shows it until the server names "
                            "a player")
                             .arg(button));
        m_nameFields[i] = name;
        m_colorPickers[i] = colors;
        if (i > 0)
            row->addSpacing(Appearance::regionSpacing);
        row->addLayout(labelled(tr("Button &%1").arg(button), colors), 0);
        row->addWidget(name, 1, Qt::AlignVCenter);
        QObject::connect(name, &QLineEdit::textChanged, &m_teams,
                         [this, button](const QString& text) { m_teams.setName(button, text); });
        QObject::connect(colors, &QComboBox::activated, &m_teams, [this, button, colors](int i) {
            m_teams.setColorWord(button, colors->itemData(i).toString());
        });
    }
    QObject::connect(&m_teams, &Teams::changed, this, &ControlPanel::showTeams);
    showTeams();
    return box;
}

void ControlPanel::showTeams() {
    for (int i = 0; i < 2; ++i) {
        const QChar button = Teams::buttons[i];
        // Only when it differs, so that typing keeps the cursor where it is.
        if (m_nameFields[i]->text().trimmed() != m_teams.name(button))
            m_nameFields[i]->setText(m_teams.name(button));
        const QString word = m_teams.colorWord(button).isEmpty()
                                 ? Appearance::defaultHueWord(button)
                                 : m_teams.colorWord(button);
        m_colorPickers[i]->setCurrentIndex(std::max(0, m_colorPickers[i]->findData(word)));
    }
}

void ControlPanel::showSettingsProblem(const QString& problem) {
    // The short mark here; the whole reason, which names the file, in its tooltip and the log.
    m_settingsProblem->setText(problem.isEmpty() ? QString() : tr("Settings not saved"));
    m_settingsProblem->setToolTip(
        problem.isEmpty() ? QString() : plainToolTip(tr("Settings not saved: %1").arg(problem)));
    m_settingsProblem->setAccessibleDescription(problem);
    m_settingsProblem->setVisible(!problem.isEmpty());
}

void ControlPanel::bind() {
    SerialPortManager* m = &m_manager;

    // Controls write on the user's actions (activated, clicked), and the manager announces only
    // real changes, so showing a new value never writes it back. The URL field writes every
    // change of its text, typed or set through the accessibility interface; the manager's
    // value is shown only when it differs, so the two never chase each other.
    QObject::connect(m_portPicker, &QComboBox::activated, m, [this](int index) {
        m_manager.setSelectedPort(m_portPicker->itemData(index).toString());
        showSelectedPort();
    });
    // A typed path, or an item's text as the list put it there.
    QObject::connect(m_portPicker->lineEdit(), &QLineEdit::editingFinished, m, [this] {
        const QString text = m_portPicker->lineEdit()->text().trimmed();
        const int index = m_portPicker->findText(text, Qt::MatchExactly);
        m_manager.setSelectedPort(index >= 0 ? m_portPicker->itemData(index).toString() : text);
        showSelectedPort();
    });
    QObject::connect(m_baudPicker, &QComboBox::activated, m, [this](int index) {
        m_manager.setSelectedBaudRate(m_baudPicker->itemData(index).toLongLong());
    });
    QObject::connect(m_refreshButton, &QPushButton::clicked, m, &SerialPortManager::refreshPorts);
    QObject::connect(m_connectButton, &QPushButton::clicked, this,
                     &ControlPanel::connectOrDisconnect);
    QObject::connect(m_urlField, &QLineEdit::textChanged, m, &SerialPortManager::setUrlPrefix);
    QObject::connect(m_playSoundBox, &QCheckBox::clicked, m,
                     &SerialPortManager::setPlaySoundLocally);
    QObject::connect(m_apiRequestBox, &QCheckBox::clicked, m,
                     &SerialPortManager::setMakeApiRequest);

    QObject::connect(m, &SerialPortManager::availablePortInfosChanged, this,
                     &ControlPanel::showPorts);
    QObject::connect(m, &SerialPortManager::selectedPortChanged, this,
                     &ControlPanel::showSelectedPort);
    QObject::connect(m, &SerialPortManager::selectedBaudRateChanged, this,
                     &ControlPanel::showSelectedBaudRate);
    QObject::connect(m, &SerialPortManager::isConnectedChanged, this,
                     &ControlPanel::showConnectionState);
    QObject::connect(m, &SerialPortManager::isReconnectingChanged, this,
                     &ControlPanel::showConnectionState);
    QObject::connect(m, &SerialPortManager::urlPrefixChanged, this, &ControlPanel::showUrlPrefix);
    QObject::connect(m, &SerialPortManager::soundProblemChanged, this,
                     &ControlPanel::showSoundProblem);
    QObject::connect(m, &SerialPortManager::playSoundLocallyChanged, this,
                     [this] { m_playSoundBox->setChecked(m_manager.playSoundLocally()); });
    QObject::connect(m, &SerialPortManager::makeApiRequestChanged, this,
                     [this] { m_apiRequestBox->setChecked(m_manager.makeApiRequest()); });

    showPorts();
    showSelectedBaudRate();
    showConnectionState();
    showUrlPrefix();
    showSoundProblem();
    m_playSoundBox->setChecked(m->playSoundLocally());
    m_apiRequestBox->setChecked(m->makeApiRequest());
}

void ControlPanel::showPorts() {
    const QList<PortInfo>& ports = m_manager.availablePortInfos();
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

void ControlPanel::showSelectedPort() {
    const QString& port = m_manager.selectedPort();
    const int index = m_portPicker->findData(port);
    m_portPicker->setCurrentIndex(index);
    // The path alone, also one no item has (typed, or the open connection's); with none, the
    // "No ports found" item says why.
    if (index < 0 || !port.isEmpty())
        m_portPicker->setEditText(port);
    m_portPicker->setToolTip(plainToolTip(index >= 0 ? m_portPicker->itemText(index) : port));
    showConnectionState();
}

void ControlPanel::showSelectedBaudRate() {
    m_baudPicker->setCurrentIndex(m_baudPicker->findData(m_manager.selectedBaudRate()));
}

void ControlPanel::showConnectionState() {
    const bool connected = m_manager.isConnected();
    // Waiting for an unplugged box is part of the connection: Disconnect ends the wait.
    const bool inUse = connected || m_manager.isReconnecting();
    m_refreshButton->setEnabled(!connected);
    m_connectButton->setText(inUse ? tr("&Disconnect") : tr("&Connect"));
    m_connectButton->setEnabled(inUse || !m_manager.selectedPort().isEmpty());
}

void ControlPanel::showUrlPrefix() {
    const QString& prefix = m_manager.urlPrefix();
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

void ControlPanel::showSoundProblem() {
    const QString& problem = m_manager.soundProblem();
    const QString sentence = problem.isEmpty() ? QString() : tr("No sound: %1").arg(problem);
    m_soundProblem->setText(sentence);
    m_soundProblem->setVisible(!problem.isEmpty());
    m_playSoundBox->setToolTip(sentence);
    m_playSoundBox->setAccessibleDescription(sentence);
}

void ControlPanel::connectOrDisconnect() {
    if (m_manager.isConnected() || m_manager.isReconnecting())
        m_manager.disconnect();
    else
        m_manager.connect();
}

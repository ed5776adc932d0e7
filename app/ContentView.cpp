#include "app/ContentView.h"

#include "app/Appearance.h"
#include "app/LogView.h"
#include "app/StatusLine.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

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
    column->addWidget(makeLogHeader());
    m_logView = new LogView(*m_manager);
    column->addWidget(m_logView, 1);

    setTabOrder(m_portPicker, m_baudPicker);
    setTabOrder(m_baudPicker, m_refreshButton);
    setTabOrder(m_refreshButton, m_connectButton);
    setTabOrder(m_connectButton, m_urlField);
    setTabOrder(m_urlField, m_playSoundBox);
    setTabOrder(m_playSoundBox, m_apiRequestBox);
    setTabOrder(m_apiRequestBox, m_clearButton);
    setTabOrder(m_clearButton, m_logView->list());

    bind();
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

    m_baudPicker = new QComboBox;
    m_baudPicker->setObjectName(QStringLiteral("baudPicker"));
    m_baudPicker->setAccessibleName(tr("Baud Rate"));
    m_baudPicker->setFixedWidth(baudPickerWidth);
    for (const qint64 rate : SerialPortManager::baudRates())
        m_baudPicker->addItem(tr("%1", "baud rate in the list").arg(rate), rate);

    m_refreshButton = new QPushButton(tr("Refresh"));
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    m_refreshButton->setAccessibleName(m_refreshButton->text());
    m_connectButton = new QPushButton;
    m_connectButton->setObjectName(QStringLiteral("connectButton"));

    row->addLayout(labelled(tr("Port"), m_portPicker), 1);
    row->addLayout(labelled(tr("Baud Rate"), m_baudPicker), 0);
    row->addWidget(m_refreshButton, 0, Qt::AlignVCenter);
    row->addWidget(m_connectButton, 0, Qt::AlignVCenter);
    return box;
}

QWidget* ContentView::makeApiGroup() {
    QHBoxLayout* row = nullptr;
    QGroupBox* box = group(tr("API"), QStringLiteral("apiGroup"), row);
    m_urlField = new QLineEdit;
    m_urlField->setObjectName(QStringLiteral("urlField"));
    m_urlField->setAccessibleName(tr("URL Prefix"));
    m_urlField->setPlaceholderText(SerialPortManager::defaultUrlPrefix);
    row->addWidget(labelFor(tr("URL Prefix:"), m_urlField), 0, Qt::AlignVCenter);
    row->addWidget(m_urlField, 1, Qt::AlignVCenter);
    return box;
}

QWidget* ContentView::makeOptionsGroup() {
    QHBoxLayout* row = nullptr;
    QGroupBox* box = group(tr("Options"), QStringLiteral("optionsGroup"), row);
    m_playSoundBox = new QCheckBox(tr("Play sound locally"));
    m_playSoundBox->setObjectName(QStringLiteral("playSoundBox"));
    m_playSoundBox->setAccessibleName(m_playSoundBox->text());
    m_apiRequestBox = new QCheckBox(tr("Make API request"));
    m_apiRequestBox->setObjectName(QStringLiteral("apiRequestBox"));
    m_apiRequestBox->setAccessibleName(m_apiRequestBox->text());
    row->addWidget(m_playSoundBox, 0, Qt::AlignVCenter);
    row->addWidget(m_apiRequestBox, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return box;
}

QWidget* ContentView::makeLogHeader() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(tr("Log"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Appearance::headlineFont());
    m_clearButton = new QPushButton(tr("Clear"));
    m_clearButton->setObjectName(QStringLiteral("clearButton"));
    m_clearButton->setAccessibleName(m_clearButton->text());
    m_clearButton->setFlat(true);
    m_clearButton->setFont(Appearance::calloutFont());
    row->addWidget(title, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(m_clearButton, 0, Qt::AlignVCenter);
    return header;
}

void ContentView::bind() {
    SerialPortManager* m = m_manager.get();

    // Controls write only on the user's actions (activated, textEdited, clicked), and the
    // manager announces only real changes, so showing a new value never writes it back.
    QObject::connect(m_portPicker, &QComboBox::activated, m, [this](int index) {
        m_manager->setSelectedPort(m_portPicker->itemData(index).toString());
    });
    QObject::connect(m_baudPicker, &QComboBox::activated, m, [this](int index) {
        m_manager->setSelectedBaudRate(m_baudPicker->itemData(index).toLongLong());
    });
    QObject::connect(m_refreshButton, &QPushButton::clicked, m, &SerialPortManager::refreshPorts);
    QObject::connect(m_connectButton, &QPushButton::clicked, this,
                     &ContentView::connectOrDisconnect);
    QObject::connect(m_urlField, &QLineEdit::textEdited, m, &SerialPortManager::setUrlPrefix);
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
    QObject::connect(m, &SerialPortManager::urlPrefixChanged, this, [this] {
        // Only when it differs, so that typing keeps the cursor where it is.
        if (m_urlField->text() != m_manager->urlPrefix())
            m_urlField->setText(m_manager->urlPrefix());
    });
    QObject::connect(m, &SerialPortManager::playSoundLocallyChanged, this,
                     [this] { m_playSoundBox->setChecked(m_manager->playSoundLocally()); });
    QObject::connect(m, &SerialPortManager::makeApiRequestChanged, this,
                     [this] { m_apiRequestBox->setChecked(m_manager->makeApiRequest()); });

    showPorts();
    showSelectedBaudRate();
    showConnectionState();
    m_urlField->setText(m->urlPrefix());
    m_playSoundBox->setChecked(m->playSoundLocally());
    m_apiRequestBox->setChecked(m->makeApiRequest());
}

void ContentView::showPorts() {
    const QList<PortInfo>& ports = m_manager->availablePortInfos();
    m_portPicker->clear();
    if (ports.isEmpty())
        m_portPicker->addItem(tr("No ports found"), QString());
    // The path first, so that it shows even when the rest is cut off; the value stays the path.
    for (const PortInfo& port : ports) {
        const QString text = port.description.isEmpty()
                                 ? port.path
                                 : port.path + QStringLiteral(" \u2014 ") + port.description;
        m_portPicker->addItem(text, port.path);
        m_portPicker->setItemData(m_portPicker->count() - 1, text, Qt::ToolTipRole);
    }
    showSelectedPort();
}

void ContentView::showSelectedPort() {
    m_portPicker->setCurrentIndex(m_portPicker->findData(m_manager->selectedPort()));
    showConnectionState();
}

void ContentView::showSelectedBaudRate() {
    m_baudPicker->setCurrentIndex(m_baudPicker->findData(m_manager->selectedBaudRate()));
}

void ContentView::showConnectionState() {
    const bool connected = m_manager->isConnected();
    m_refreshButton->setEnabled(!connected);
    m_connectButton->setText(connected ? tr("Disconnect") : tr("Connect"));
    m_connectButton->setAccessibleName(m_connectButton->text());
    m_connectButton->setEnabled(connected || !m_manager->selectedPort().isEmpty());
}

void ContentView::connectOrDisconnect() {
    if (m_manager->isConnected())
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

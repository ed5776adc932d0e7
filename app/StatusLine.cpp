/*
 * Shows the manager's connection state as a coloured dot beside a sentence. Four change signals of
 * the manager lead to refresh(), which asks it anew instead of trusting what a signal carries, so
 * the order they arrive in does not matter. statusText() and statusColor() test the same two flags
 * in the same order, connected first, so that sentence and dot agree.
 */
#include "app/StatusLine.h"

#include "app/Appearance.h"
#include "manager/SerialPortManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

QString statusText(const SerialPortManager& manager) {
    // Data text, shown verbatim like the log lines, so not translated. While connected it names
    // the line that is open, not what the pickers show now.
    if (manager.isConnected())
        return QStringLiteral("Connected to ") + manager.lastConnectedPort() +
               QStringLiteral(" at ") + QString::number(manager.lastConnectedBaudRate()) +
               QStringLiteral(" baud");
    if (manager.isReconnecting())
        return QStringLiteral("Reconnecting to ") + manager.lastConnectedPort() +
               QStringLiteral("...");
    return QStringLiteral("Not connected");
}

QColor statusColor(const SerialPortManager& manager) {
    if (manager.isConnected())
        return Appearance::green();
    if (manager.isReconnecting())
        return Appearance::orange();
    return Appearance::red();
}

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) {
    setFixedSize(diameter, diameter);
}

void StatusDot::setColor(const QColor& color) {
    // Several signals can follow one change, so the same colour may come again and needs no
    // repaint. m_color starts as an invalid QColor, so the first valid one gets through.
    if (color == m_color)
        return;
    m_color = color;
    QWidget::update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An outline would reach half its width beyond the circle, which already touches the widget's
    // edges, and be cut off there.
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_color);
    painter.drawEllipse(QRectF(0, 0, diameter, diameter));
}

StatusLine::StatusLine(const SerialPortManager& manager, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_dot(new StatusDot(this)), m_label(new QLabel(this)) {
    m_dot->setObjectName(QStringLiteral("statusDot"));
    m_label->setObjectName(QStringLiteral("statusText"));
    // Device paths come from outside: never markup, never a link.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);
    m_label->setFont(Appearance::calloutFont());
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText,
                     Appearance::secondaryColor(palette, QPalette::WindowText));
    m_label->setPalette(palette);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_dot, 0, Qt::AlignVCenter);
    layout->addWidget(m_label, 1, Qt::AlignVCenter);

    // One loop serves because the four signals have the same signature; one with another signature
    // needs its own connect().
    for (auto signal :
         {&SerialPortManager::isConnectedChanged, &SerialPortManager::isReconnectingChanged,
          &SerialPortManager::lastConnectedPortChanged,
          &SerialPortManager::lastConnectedBaudRateChanged})
        QObject::connect(&manager, signal, this, &StatusLine::refresh);
    // The signals tell only of changes, so the state at the start is read here.
    refresh();
}

void StatusLine::refresh() {
    m_dot->setColor(statusColor(m_manager));
    const QString text = statusText(m_manager);
    m_label->setText(text);
    m_label->setAccessibleName(text);
}

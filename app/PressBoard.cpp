#include "app/PressBoard.h"

#include "app/Appearance.h"
#include "app/PlainToolTip.h"
#include "app/log/LogText.h"
#include "base/OutsideText.h"
#include "base/PressOutcome.h"
#include "manager/SerialPortManager.h"

#include <QAccessible>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace {

constexpr int tileMargin = 12;

} // namespace

FirstPressTile::FirstPressTile(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("firstPress"));
    setAccessibleName(tr("First press"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void FirstPressTile::showPress(QChar button, const QString& player, const QString& time) {
    m_button = button;
    m_player = player;
    m_time = time;
    update();
}

void FirstPressTile::clear() {
    showPress(QChar(), QString(), QString());
}

QSize FirstPressTile::sizeHint() const {
    return {240, 160};
}

QSize FirstPressTile::minimumSizeHint() const {
    return {120, 60};
}

qreal FirstPressTile::numberPointSize() const {
    // The number takes about half the tile's height; the two lines under it share the rest. A
    // narrow tile keeps it within its width.
    const qreal byHeight = (height() - 2 * tileMargin) * 0.5;
    const qreal byWidth = (width() - 2 * tileMargin) * 0.9;
    const qreal pixels = std::max<qreal>(8, std::min(byHeight, byWidth));
    // Points from pixels, at this screen's resolution.
    return pixels * 72.0 / std::max(1, logicalDpiY());
}

void FirstPressTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
    if (m_button.isNull()) {
        painter.setPen(Appearance::secondaryColor(palette(), QPalette::WindowText));
        QFont font = Appearance::headlineFont();
        font.setPointSizeF(std::max(font.pointSizeF(), numberPointSize() * 0.25));
        painter.setFont(font);
        painter.drawText(area, Qt::AlignCenter | Qt::TextWordWrap,
                         tr("Waiting for the first press"));
        return;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(Appearance::buttonTileColor(m_button));
    painter.drawRoundedRect(area, 8, 8);
    painter.setPen(Appearance::buttonTileTextColor(m_button));

    const QRectF inner = area.adjusted(tileMargin, tileMargin, -tileMargin, -tileMargin);
    QFont number = Appearance::bodyFont();
    number.setBold(true);
    number.setPointSizeF(numberPointSize());
    const QFontMetricsF numberMetrics(number);
    const qreal numberHeight = std::min(inner.height() * 0.6, numberMetrics.height());
    painter.setFont(number);
    painter.drawText(QRectF(inner.left(), inner.top(), inner.width(), numberHeight),
                     Qt::AlignCenter, QString(m_button));

    // The player, then the time, each on one line, shrunk to fit the tile's width.
    const qreal lineHeight = (inner.height() - numberHeight) / 2;
    qreal y = inner.top() + numberHeight;
    for (const QString* line : {&m_player, &m_time}) {
        QFont font = Appearance::bodyFont();
        font.setBold(line == &m_player);
        font.setPixelSize(std::max(6, int(lineHeight * 0.7)));
        const qreal wide = QFontMetricsF(font).horizontalAdvance(*line);
        if (wide > inner.width() && wide > 0)
            font.setPixelSize(std::max(6, int(font.pixelSize() * inner.width() / wide)));
        painter.setFont(font);
        painter.drawText(QRectF(inner.left(), y, inner.width(), lineHeight),
                         Qt::AlignCenter | Qt::TextSingleLine, *line);
        y += lineHeight;
    }
}

PressBoard::PressBoard(SerialPortManager& manager, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_question(new QLabel), m_counts(new QLabel),
      m_fullScreenButton(new QPushButton), m_nextButton(new QPushButton(tr("&Next Question"))),
      m_tile(new FirstPressTile), m_later(new QListWidget) {
    setObjectName(QStringLiteral("pressBoard"));
    setAccessibleName(tr("Press board"));

    m_question->setObjectName(QStringLiteral("questionLabel"));
    m_question->setTextFormat(Qt::PlainText);
    m_counts->setObjectName(QStringLiteral("pressCounts"));
    m_counts->setTextFormat(Qt::PlainText);
    m_nextButton->setObjectName(QStringLiteral("nextQuestionButton"));
    m_nextButton->setAccessibleName(tr("Next question"));
    m_nextButton->setToolTip(tr("Clear the board for the next question (Space)"));
    m_fullScreenButton->setObjectName(QStringLiteral("fullScreenButton"));
    setFullScreenShown(false);
    m_later->setObjectName(QStringLiteral("laterPresses"));
    m_later->setAccessibleName(tr("Later presses"));
    m_later->setSelectionMode(QAbstractItemView::NoSelection);
    m_later->setFocusPolicy(Qt::NoFocus);
    // One font and one line a row: a press changing one row then costs no measuring of all.
    m_later->setUniformItemSizes(true);
    m_later->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(m_question, 0, Qt::AlignVCenter);
    header->addSpacing(12);
    header->addWidget(m_counts, 1, Qt::AlignVCenter);
    header->addWidget(m_fullScreenButton, 0, Qt::AlignVCenter);
    header->addWidget(m_nextButton, 0, Qt::AlignVCenter);
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->addWidget(m_tile, 3);
    body->addWidget(m_later, 2);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addLayout(header);
    column->addLayout(body, 1);

    QObject::connect(m_nextButton, &QPushButton::clicked, &m_manager,
                     &SerialPortManager::nextQuestion);
    QObject::connect(m_fullScreenButton, &QPushButton::clicked, this,
                     &PressBoard::fullScreenToggled);
    QObject::connect(&m_manager, &SerialPortManager::pressRead, this, &PressBoard::pressRead);
    QObject::connect(&m_manager, &SerialPortManager::pressSettled, this, &PressBoard::pressSettled);
    QObject::connect(&m_manager, &SerialPortManager::questionChanged, this,
                     &PressBoard::clearForNextQuestion);
    applyFonts();
    clearForNextQuestion();
    showCounts();
}

qint64 PressBoard::count(QChar button) const {
    return button == u'1' ? m_counts1 : button == u'2' ? m_counts2 : 0;
}

void PressBoard::setFullScreenShown(bool shown) {
    m_fullScreenButton->setText(shown ? tr("Leave &Full Screen") : tr("&Full Screen"));
    m_fullScreenButton->setToolTip(shown ? tr("Back to the window (F11 or Esc)")
                                         : tr("Show the board alone, full screen (F11)"));
}

void PressBoard::setZoom(int step) {
    if (step == m_zoom)
        return;
    m_zoom = step;
    applyFonts();
}

void PressBoard::applyFonts() {
    m_question->setFont(Appearance::zoomed(Appearance::headlineFont(), m_zoom));
    m_counts->setFont(Appearance::zoomed(Appearance::bodyFont(), m_zoom));
    QFont later = Appearance::zoomed(Appearance::bodyFont(), m_zoom + 3);
    m_later->setFont(later);
    for (int i = 0; i < m_later->count(); ++i)
        m_later->item(i)->setFont(later);
}

void PressBoard::wheelEvent(QWheelEvent* event) {
    if (!(event->modifiers() & Qt::ControlModifier)) {
        QWidget::wheelEvent(event);
        return;
    }
    m_wheelZoom += event->angleDelta().y();
    const int steps = m_wheelZoom / 120;
    m_wheelZoom -= steps * 120;
    if (steps != 0)
        emit zoomRequested(steps);
    event->accept();
}

QString PressBoard::timeText(const Press& press) const {
    const QLocale locale;
    return locale.toString(press.readAt.toLocalTime().time(), timeOfDayFormat(locale, true));
}

QString PressBoard::announcement() const {
    if (m_presses.empty())
        return {};
    const Press& first = m_presses.front();
    return first.player.isEmpty()
               ? tr("Button %1 first").arg(first.button)
               : tr("Button %1 first, %2").arg(QString(first.button), plainText(first.player));
}

QString PressBoard::laterLine(const Press& press) const {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    const double after = double(press.readAtNs - m_presses.front().readAtNs) / 1e9;
    // Until its answer is in, and for a press that got none.
    const QString player = !press.player.isEmpty() ? plainText(press.player)
                           : press.settled         ? tr("no player")
                                                   : QStringLiteral("\u2026");
    return tr("%1   %2   +%3 s").arg(QString(press.button), player, locale.toString(after, 'f', 3));
}

void PressBoard::pressRead(const PressEvent& event) {
    const QChar button = event.button.isEmpty() ? QChar() : event.button.front();
    ++(button == u'2' ? m_counts2 : m_counts1);
    showCounts();
    // Read before Next Question, and taken in only after it.
    if (event.question != m_manager.question())
        return;
    if (m_presses.size() > maxLaterPresses) {
        ++m_notListed;
        showNotListed();
        return;
    }
    m_presses.push_back({event.sequence, button, event.readAt, event.readAtNs, {}, false});
    if (m_presses.size() == 1)
        showFirst();
    else
        showLater(m_presses.size() - 1);
}

void PressBoard::pressSettled(const NotificationOutcome& outcome) {
    const auto found = std::find_if(m_presses.begin(), m_presses.end(),
                                    [&](const Press& p) { return p.sequence == outcome.press.id; });
    if (found == m_presses.end())
        return; // of an earlier question
    found->settled = true;
    found->player =
        outcome.kind == NotificationOutcome::Kind::notified ? outcome.player : QString();
    const auto index = size_t(found - m_presses.begin());
    if (index == 0)
        showFirst();
    else
        showLater(index);
}

void PressBoard::clearForNextQuestion() {
    m_presses.clear();
    m_notListed = 0;
    m_later->clear();
    m_tile->clear();
    m_tile->setAccessibleDescription(QString());
    m_tile->setToolTip(QString());
    m_question->setText(tr("Question %1").arg(m_manager.question()));
}

void PressBoard::showFirst() {
    const Press& first = m_presses.front();
    m_tile->showPress(first.button, plainText(first.player), timeText(first));
    const QString said = announcement();
    if (said == m_tile->accessibleDescription())
        return; // told already
    // Told to screen readers at once (the description's change, and an alert), as the lamp of
    // a lockout system would light.
    m_tile->setAccessibleDescription(said);
    m_tile->setToolTip(plainToolTip(said));
    QAccessibleEvent alert(m_tile, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void PressBoard::showLater(size_t index) {
    const Press& press = m_presses[index];
    const int row = int(index) - 1;
    QListWidgetItem* item = row < m_later->count() ? m_later->item(row) : nullptr;
    if (!item) {
        item = new QListWidgetItem;
        item->setFont(m_later->font());
        item->setForeground(Appearance::buttonTextColor(press.button, m_later->palette()));
        m_later->addItem(item);
    }
    item->setText(laterLine(press));
}

void PressBoard::showNotListed() {
    const int row = int(maxLaterPresses);
    QListWidgetItem* item = row < m_later->count() ? m_later->item(row) : nullptr;
    if (!item) {
        item = new QListWidgetItem;
        item->setFont(m_later->font());
        m_later->addItem(item);
    }
    item->setText(tr("\u2026 and %1 more").arg(m_notListed));
}

void PressBoard::showCounts() {
    m_counts->setText(tr("Presses so far: 1 \u00d7 %1, 2 \u00d7 %2").arg(m_counts1).arg(m_counts2));
}

#include "app/PressBoard.h"

#include "app/Appearance.h"
#include "app/BoardStatus.h"
#include "app/FirstPressTile.h"
#include "app/PlainToolTip.h"
#include "app/TeamRowDelegate.h"
#include "app/Teams.h"
#include "app/log/LogText.h"
#include "base/PressOutcome.h"
#include "manager/SerialPortManager.h"

#include <QAccessible>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>

namespace {

// A frame, for what is shown once a frame.
constexpr int frameMs = 16;

// A line of text cut with "…" to the room it is given, rather than clipped.
class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(area, int(alignment()) | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

QFont sized(QFont font, qreal px, const QWidget* on) {
    // In points, so that the zoom's point sizes and these agree.
    font.setPointSizeF(std::max(6.0, px * 72.0 / std::max(1, on->logicalDpiY())));
    return font;
}

} // namespace

PressBoard::PressBoard(SerialPortManager& manager, const Teams& teams, QWidget* parent)
    : QWidget(parent), m_manager(manager), m_teams(teams), m_status(new BoardStatus(manager)),
      m_question(new QLabel), m_counts(new ElidingLabel),
      m_previousButton(new QPushButton(tr("Bac&k"))), m_questionField(new QSpinBox),
      m_newQuizButton(new QPushButton(tr("New &Quiz"))), m_fullScreenButton(new QPushButton),
      m_nextButton(new QPushButton(tr("&Next Question"))), m_tile(new FirstPressTile),
      m_later(new QListWidget) {
    setObjectName(QStringLiteral("pressBoard"));
    setAccessibleName(tr("Press board"));

    m_question->setObjectName(QStringLiteral("questionLabel"));
    m_question->setTextFormat(Qt::PlainText);
    m_counts->setObjectName(QStringLiteral("pressCounts"));
    m_counts->setTextFormat(Qt::PlainText);
    // Long names are cut with "…", not made room for; the tooltip has them whole.
    m_counts->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_counts->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_previousButton->setObjectName(QStringLiteral("previousQuestionButton"));
    m_previousButton->setAccessibleName(tr("Previous question"));
    m_previousButton->setToolTip(tr("Back to the question before, as the board showed it"));
    m_questionField->setObjectName(QStringLiteral("questionField"));
    m_questionField->setAccessibleName(tr("Question number"));
    m_questionField->setToolTip(tr("Set the question by hand (Enter)"));
    m_questionField->setRange(1, int(SerialPortManager::maxQuestion));
    // Taken on Enter, on leaving the field and on its arrows, not at every digit typed.
    m_questionField->setKeyboardTracking(false);
    m_newQuizButton->setObjectName(QStringLiteral("newQuizButton"));
    m_newQuizButton->setToolTip(tr("Start again from question 1"));
    m_nextButton->setObjectName(QStringLiteral("nextQuestionButton"));
    m_nextButton->setAccessibleName(tr("Next question"));
    m_nextButton->setToolTip(tr("Clear the board for the next question (Space or Alt+N)"));
    m_fullScreenButton->setObjectName(QStringLiteral("fullScreenButton"));
    setFullScreenShown(false);
    m_later->setObjectName(QStringLiteral("laterPresses"));
    m_later->setAccessibleName(tr("Later presses"));
    m_later->setSelectionMode(QAbstractItemView::NoSelection);
    m_later->setFocusPolicy(Qt::NoFocus);
    m_later->setFrameShape(QFrame::NoFrame);
    m_later->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_later->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_later->setItemDelegate(new TeamRowDelegate(m_teams, m_later));
    m_later->setUniformItemSizes(true);
    // On the board's own background: no empty white panel.
    QPalette listColours = m_later->palette();
    listColours.setColor(QPalette::Base, palette().color(QPalette::Window));
    m_later->setPalette(listColours);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(m_question, 0, Qt::AlignVCenter);
    header->addSpacing(12);
    header->addWidget(m_counts, 1, Qt::AlignVCenter);
    for (QWidget* control :
         {static_cast<QWidget*>(m_previousButton), static_cast<QWidget*>(m_questionField),
          static_cast<QWidget*>(m_newQuizButton), static_cast<QWidget*>(m_fullScreenButton),
          static_cast<QWidget*>(m_nextButton)})
        header->addWidget(control, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(m_status);
    column->addLayout(header);
    column->addWidget(m_tile, 1);
    column->addWidget(m_later);

    m_frame.setSingleShot(true);
    m_frame.setInterval(frameMs);
    QObject::connect(&m_frame, &QTimer::timeout, this, [this] {
        showCounts();
        showAll();
    });

    SerialPortManager* m = &m_manager;
    QObject::connect(m_nextButton, &QPushButton::clicked, m, &SerialPortManager::nextQuestion);
    QObject::connect(m_previousButton, &QPushButton::clicked, m,
                     &SerialPortManager::previousQuestion);
    QObject::connect(m_newQuizButton, &QPushButton::clicked, m, &SerialPortManager::newQuiz);
    QObject::connect(m_questionField, &QSpinBox::valueChanged, m,
                     [this](int number) { m_manager.setQuestion(quint64(number)); });
    QObject::connect(m_fullScreenButton, &QPushButton::clicked, this,
                     &PressBoard::fullScreenToggled);
    QObject::connect(m, &SerialPortManager::pressRead, this, &PressBoard::pressRead);
    QObject::connect(m, &SerialPortManager::pressSettled, this, &PressBoard::pressSettled);
    QObject::connect(m, &SerialPortManager::questionChanged, this, &PressBoard::showQuestion);
    QObject::connect(m, &SerialPortManager::quizStarted, this, [this] { m_questions.clear(); });
    // Shown or hidden, it takes height from the others or gives it back.
    QObject::connect(m_status, &BoardStatus::shownChanged, this, &PressBoard::applySizes);
    QObject::connect(&m_teams, &Teams::changed, this, [this] {
        showAll();
        showCounts();
    });
    showQuestion();
    showCounts();
    applySizes();
}

PressBoard::Question& PressBoard::question(quint64 number) {
    auto found = std::find_if(m_questions.begin(), m_questions.end(),
                              [&](const Question& q) { return q.number == number; });
    if (found != m_questions.end())
        return *found;
    if (m_questions.size() == keptQuestions)
        m_questions.pop_front();
    m_questions.push_back({number, {}});
    return m_questions.back();
}

const std::vector<PressBoard::Team>& PressBoard::teams() const {
    static const std::vector<Team> none;
    for (const Question& q : m_questions)
        if (q.number == m_shown)
            return q.teams;
    return none;
}

qint64 PressBoard::count(QChar button) const {
    return button == u'1' ? m_counts1 : button == u'2' ? m_counts2 : 0;
}

void PressBoard::setFullScreenShown(bool shown) {
    m_fullScreenButton->setText(shown ? tr("Leave &Full Screen") : tr("&Full Screen"));
    m_fullScreenButton->setToolTip(shown ? tr("Back to the window (F11 or Esc)")
                                         : tr("Show the board alone, full screen (F11)"));
}

QSize PressBoard::minimumSizeHint() const {
    return {QWidget::minimumSizeHint().width(), smallestHeight};
}

void PressBoard::setZoom(int step) {
    if (step == m_zoom)
        return;
    m_zoom = step;
    applySizes();
}

void PressBoard::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applySizes();
}

void PressBoard::applySizes() {
    // Each part in proportion to the board's height, none below the window's own text (at the
    // zoom); the tile takes what is left, and the row of a later team stays well below the
    // name on the tile, whose size follows the tile's height.
    const qreal body = QFontInfo(Appearance::bodyFont()).pixelSize();
    const qreal zoom = Appearance::zoomFactor(m_zoom);
    const qreal h = height();
    const auto part = [&](qreal share, qreal least, qreal most) {
        return std::min(std::clamp(h * share, least, most) * zoom, h * share * 2.5);
    };
    const qreal questionPx = part(0.07, body * 1.4, 120);
    const qreal statusPx = part(0.055, body * 1.15, 100);
    const qreal countsPx = part(0.03, body, 48);
    m_question->setFont(sized(Appearance::headlineFont(), questionPx, this));
    m_status->setFont(sized(Appearance::headlineFont(), statusPx, this));
    m_counts->setFont(sized(Appearance::bodyFont(), countsPx, this));

    const int spacing = layout()->spacing();
    const qreal header = std::max<qreal>(m_nextButton->sizeHint().height(),
                                         QFontMetricsF(m_question->font()).height());
    const qreal status = m_status->isVisibleTo(this) ? m_status->heightForWidth(width()) : 0;
    const qreal rest = std::max(0.0, h - header - status - 3 * spacing);
    // The tile's name is about 0.45 of its height; a row 0.5 of that at most.
    // The host's zoom on top of that.
    const qreal rowPx = std::max(
        8.0, std::min(std::min(std::clamp(h * 0.105, body * 1.2, 150.0), 0.22 * rest / 1.3) * zoom,
                      h * 0.2));
    QFont row = sized(Appearance::bodyFont(), rowPx, this);
    if (row != m_later->font()) {
        m_later->setFont(row);
        for (int i = 0; i < m_later->count(); ++i)
            m_later->item(i)->setFont(row);
    }
    // As many rows as there are teams beside the first: the space is there before they press.
    m_later->setFixedHeight(TeamRowDelegate::rowHeight(row) * int(std::size(Teams::buttons) - 1) +
                            2 * m_later->frameWidth());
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

QString PressBoard::timeText(const Team& team) const {
    const QLocale locale;
    return locale.toString(team.firstReadAt.toLocalTime().time(), timeOfDayFormat(locale, true));
}

QString PressBoard::announcement() const {
    const std::vector<Team>& shown = teams();
    if (shown.empty())
        return {};
    const Team& first = shown.front();
    // "Button 1 first, Button 1" would say nothing more.
    if (first.player.isEmpty() && m_teams.name(first.button).isEmpty())
        return tr("Button %1 first").arg(first.button);
    return tr("Button %1 first, %2")
        .arg(QString(first.button), m_teams.nameFor(first.button, first.player));
}

QString PressBoard::detailOf(const Team& team) const {
    QStringList parts;
    if (team.presses > 1)
        parts << tr("%n presses", nullptr, int(std::min<qint64>(team.presses, INT_MAX)));
    if (team.report == Team::Report::waiting)
        parts << tr("waiting for the server");
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString PressBoard::laterLine(const Team& team) const {
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    const std::vector<Team>& shown = teams();
    const qint64 firstNs = shown.empty() ? team.firstReadAtNs : shown.front().firstReadAtNs;
    const double after = double(team.firstReadAtNs - firstNs) / 1e9;
    QString line = tr("%1   %2   +%3 s")
                       .arg(QString(team.button), m_teams.nameFor(team.button, team.player),
                            locale.toString(after, 'f', 3));
    for (const QString& more : {team.failure, detailOf(team)})
        if (!more.isEmpty())
            line += QStringLiteral("   ") + more;
    return line;
}

void PressBoard::pressRead(const PressEvent& event) {
    const QChar button = event.button.isEmpty() ? QChar() : event.button.front();
    ++(button == u'2' ? m_counts2 : m_counts1);
    m_unsettled.push_back({event.sequence, button});
    // Read before the question changed, and taken in only after it: it belongs where it was read.
    Question& q = question(event.question);
    const auto team = std::find_if(q.teams.begin(), q.teams.end(),
                                   [&](const Team& t) { return t.button == button; });
    if (team != q.teams.end()) {
        ++team->presses; // shown with the next frame
        showSoon();
        return;
    }
    q.teams.push_back(
        {button, event.sequence, event.readAt, event.readAtNs, 1, {}, Team::Report::waiting, {}});
    showSoon();
    // A new team is shown at once, as a lockout system's lamp lights.
    if (q.number != m_shown)
        return;
    if (q.teams.size() == 1)
        showFirst();
    else
        showLater(q.teams.size() - 1);
}

void PressBoard::pressSettled(const NotificationOutcome& outcome) {
    m_status->takeOutcome(outcome);
    // Settled in press order: the presses before this one that were announced have settled.
    while (!m_unsettled.empty() && m_unsettled.front().sequence < outcome.press.id)
        m_unsettled.pop_front();
    // The presses of it that were announced, and so counted already: those of its button up to
    // its last (a run of one button's presses may have the other's between its own).
    const QChar button = outcome.press.character == QLatin1String("2") ? u'2' : u'1';
    const quint64 last = outcome.lastPressId();
    quint64 announced = 0;
    for (auto it = m_unsettled.begin(); it != m_unsettled.end() && it->sequence <= last;) {
        if (it->button == button) {
            it = m_unsettled.erase(it);
            ++announced;
        } else {
            ++it;
        }
    }
    // The others were never announced: a flood's presses, counted in runs, or those of a loop
    // that had stopped. Counted all the same.
    if (outcome.presses > announced) {
        (button == u'2' ? m_counts2 : m_counts1) += qint64(outcome.presses - announced);
        showSoon();
    }

    for (Question& q : m_questions) {
        if (q.number != outcome.press.question)
            continue;
        const auto found = std::find_if(q.teams.begin(), q.teams.end(), [&](const Team& t) {
            return t.firstSequence == outcome.press.id;
        });
        if (found == q.teams.end())
            return; // a repeat, or a press of a question no longer kept
        using Kind = NotificationOutcome::Kind;
        found->player = outcome.kind == Kind::notified ? outcome.player : QString();
        found->failure = BoardStatus::failureText(outcome);
        found->report = outcome.kind == Kind::notified  ? Team::Report::notified
                        : outcome.kind == Kind::notSent ? Team::Report::notSent
                                                        : Team::Report::failed;
        if (q.number != m_shown)
            return;
        const auto index = size_t(found - q.teams.begin());
        if (index == 0)
            showFirst();
        else
            showLater(index);
        return;
    }
}

void PressBoard::showSoon() {
    if (!m_frame.isActive())
        m_frame.start();
}

void PressBoard::showQuestion() {
    m_shown = m_manager.question();
    question(m_shown); // kept from now on
    m_question->setText(tr("Question %1").arg(m_shown));
    const QSignalBlocker quiet(m_questionField);
    m_questionField->setValue(int(m_shown));
    m_previousButton->setEnabled(m_shown > 1);
    m_later->clear();
    m_tile->setAccessibleDescription(QString());
    showAll();
}

void PressBoard::showAll() {
    const std::vector<Team>& shown = teams();
    if (shown.empty()) {
        m_tile->clear();
        m_tile->setToolTip(QString());
    } else {
        showFirst();
    }
    for (size_t i = 1; i < shown.size(); ++i)
        showLater(i);
    while (m_later->count() > int(std::max<size_t>(shown.size(), 1) - 1))
        delete m_later->takeItem(m_later->count() - 1);
}

void PressBoard::showFirst() {
    const Team& first = teams().front();
    m_tile->showPress({first.button, m_teams.nameFor(first.button, first.player), detailOf(first),
                       first.failure, timeText(first), m_teams.tileColor(first.button),
                       m_teams.tileTextColor(first.button)});
    const QString said = announcement();
    m_tile->setToolTip(plainToolTip(said + QStringLiteral(" (") + timeText(first) + u')'));
    if (said == m_tile->accessibleDescription())
        return; // told already
    // Told to screen readers at once (the description's change, and an alert), as the lamp of
    // a lockout system would light.
    m_tile->setAccessibleDescription(said);
    QAccessibleEvent alert(m_tile, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void PressBoard::showLater(size_t index) {
    const Team& team = teams()[index];
    const int row = int(index) - 1;
    QListWidgetItem* item = row < m_later->count() ? m_later->item(row) : nullptr;
    if (!item) {
        item = new QListWidgetItem;
        item->setFont(m_later->font());
        m_later->addItem(item);
    }
    item->setText(laterLine(team));
    item->setData(TeamRowDelegate::buttonRole, team.button);
    item->setData(TeamRowDelegate::nameRole, m_teams.nameFor(team.button, team.player));
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    const double after = double(team.firstReadAtNs - teams().front().firstReadAtNs) / 1e9;
    item->setData(TeamRowDelegate::gapRole, tr("+%1 s").arg(locale.toString(after, 'f', 3)));
    item->setData(TeamRowDelegate::detailRole, detailOf(team));
    item->setData(TeamRowDelegate::warningRole, team.failure);
}

void PressBoard::showCounts() {
    // "Button 1: 12 · Button 2: 11", by the teams' names where they have them.
    // In one pass: a name may hold "%1" itself.
    const QString text = tr("%1: %2 \u00b7 %3: %4")
                             .arg(m_teams.displayName(u'1'), QString::number(m_counts1),
                                  m_teams.displayName(u'2'), QString::number(m_counts2));
    if (text == m_counts->text())
        return;
    m_counts->setText(text);
    m_counts->setToolTip(plainToolTip(tr("Presses since the start: %1").arg(text)));
}

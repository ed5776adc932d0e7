/*
 * Lays out the strip above the log as a single row and ties its clear button straight to the
 * manager, so a click reaches clearLog() without passing through the header. The check box is
 * connected to nothing here: whoever fetches it through its accessor sets its state and listens to
 * it. The button paints as usual first, then adds a focus frame of its own.
 */
#include "app/log/LogHeader.h"

#include "app/Appearance.h"
#include "manager/SerialPortManager.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

namespace {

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
        // Created only after the base class has painted: a widget takes one active painter at a
        // time, and the frame has to land on top of the button.
        QStylePainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this); // the style shows it only after keyboard navigation
        option.backgroundColor = palette().color(QPalette::Button);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
    }
};

} // namespace

LogHeader::LogHeader(SerialPortManager& manager, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // Made without a parent, like the two controls below; addWidget() gives each to this header,
    // which then deletes them.
    auto* title = new QLabel(tr("Log"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Appearance::headlineFont());
    m_millisecondsBox = new QCheckBox(tr("Show &milliseconds"));
    m_millisecondsBox->setObjectName(QStringLiteral("millisecondsBox"));
    m_millisecondsBox->setFont(Appearance::calloutFont());
    m_clearButton = new BorderlessButton(tr("C&lear"));
    m_clearButton->setObjectName(QStringLiteral("clearButton"));
    m_clearButton->setToolTip(tr("Clear the log (Ctrl+L)"));
    m_clearButton->setFont(Appearance::calloutFont());
    row->addWidget(title, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(m_millisecondsBox, 0, Qt::AlignVCenter);
    row->addWidget(m_clearButton, 0, Qt::AlignVCenter);

    QObject::connect(m_clearButton, &QPushButton::clicked, &manager, &SerialPortManager::clearLog);
}

#pragma once

#include <QColor>
#include <QWidget>

class QLabel;
class SerialPortManager;

// The connection state as a sentence and a colour, derived from the manager each time.
QString statusText(const SerialPortManager& manager);
QColor statusColor(const SerialPortManager& manager);

// A filled 10 x 10 circle.
class StatusDot : public QWidget {
    Q_OBJECT
public:
    explicit StatusDot(QWidget* parent = nullptr);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    QSize sizeHint() const override { return {diameter, diameter}; }

    static constexpr int diameter = 10;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

// The status line under the controls: the dot and the sentence, kept current from the manager.
class StatusLine : public QWidget {
    Q_OBJECT
public:
    explicit StatusLine(const SerialPortManager& manager, QWidget* parent = nullptr);

    StatusDot* dot() const { return m_dot; }
    QLabel* label() const { return m_label; }

private:
    void refresh();

    const SerialPortManager& m_manager;
    StatusDot* m_dot;
    QLabel* m_label;
};

#pragma once

#include <QWidget>

class QCheckBox;
class QPushButton;
class SerialPortManager;

// Above the log: its title, "Show milliseconds" and "Clear", which clears the manager's log.
class LogHeader : public QWidget {
    Q_OBJECT
public:
    explicit LogHeader(SerialPortManager& manager, QWidget* parent = nullptr);

    // Whether the log shows milliseconds is the window's choice, which the box shows and
    // changes; the window's Ctrl+L clicks Clear. Both take their place in its tab order.
    QCheckBox* millisecondsBox() const { return m_millisecondsBox; }
    QPushButton* clearButton() const { return m_clearButton; }

private:
    QCheckBox* m_millisecondsBox;
    QPushButton* m_clearButton;
};

#pragma once

#include <QLabel>

class SerialPortManager;
struct NotificationOutcome;

// What keeps presses from reaching the game, told on the board itself, large and in a warning
// colour, so that a host working from the projector sees it: the box away, reconnecting or not
// connected; the server refusing the latest press or out of reach; a URL prefix that requests
// cannot be built on. Hidden while all is well.
class BoardStatus : public QLabel {
    Q_OBJECT
public:
    explicit BoardStatus(const SerialPortManager& manager, QWidget* parent = nullptr);

    // Why the report of a press failed, for the room: "Server error 503", "Server not
    // reachable"; empty for a press that reached the server, or was not sent by choice.
    static QString failureText(const NotificationOutcome& outcome);

    // A press has ended: the server's condition is the latest report's.
    void takeOutcome(const NotificationOutcome& outcome);
    // Red for what keeps presses from the game, orange for a box that is only away.
    bool isSevere() const { return m_severe; }

signals:
    // It came or went, or its text changed, and with it the height it takes.
    void shownChanged();

private:
    void refresh();

    const SerialPortManager& m_manager;
    QString m_server; // why the latest report failed; empty when it went through
    bool m_severe = false;
};

#pragma once

#include <QDateTime>
#include <QWidget>

#include <vector>

class FirstPressTile;
class QLabel;
class QListWidget;
class QPushButton;
class SerialPortManager;
struct NotificationOutcome;
struct PressEvent;

// Who pressed first, readable across the room: the current question's first press large, in
// its button's colour, with its time to the millisecond and, once the server has answered, the
// player it named; the later presses of the question in order, each with its button, player and
// how long after the first it came (from the read times); the count of each button's presses
// since the start; and the question's number. "Next Question" (SerialPortManager::nextQuestion)
// clears it for the next one.
class PressBoard : public QWidget {
    Q_OBJECT
public:
    struct Press {
        quint64 sequence = 0;
        QChar button;
        QDateTime readAt; // UTC
        qint64 readAtNs = 0;
        QString player; // once its answer is in
        bool settled = false;
    };

    explicit PressBoard(SerialPortManager& manager, QWidget* parent = nullptr);

    // The later presses of a question that the board lists; those after them are counted on
    // one line. A stuck button must not grow the board, nor the work of each press, without end.
    static constexpr size_t maxLaterPresses = 100;

    // The current question's presses, in press order, up to the first and maxLaterPresses
    // later ones; the first is the first press.
    const std::vector<Press>& presses() const { return m_presses; }
    // Presses of `button` since the start.
    qint64 count(QChar button) const;

    // What the tile of the first press says: its button, its player if known, "first"; empty
    // before the first press. Screen readers are told it as it changes.
    QString announcement() const;
    // The line of a later press: button, player and the time after the first, "+0.143 s".
    QString laterLine(const Press& press) const;
    // The first press's time of day, to the millisecond.
    QString timeText(const Press& press) const;

    QPushButton* nextQuestionButton() const { return m_nextButton; }
    QPushButton* fullScreenButton() const { return m_fullScreenButton; }
    QListWidget* laterList() const { return m_later; }
    FirstPressTile* firstPressTile() const { return m_tile; }
    QLabel* questionLabel() const { return m_question; }
    QLabel* countsLabel() const { return m_counts; }

    // Text other than the first press at zoom `step` (Appearance::zoomFactor()).
    void setZoom(int step);
    // The "Full Screen" button's face: it leaves full screen while the board is.
    void setFullScreenShown(bool shown);

signals:
    // The "Full Screen" button: show the board alone, or leave that.
    void fullScreenToggled();
    // Ctrl and the wheel over the board: `steps` up (positive) or down.
    void zoomRequested(int steps);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    void pressRead(const PressEvent& press);
    void pressSettled(const NotificationOutcome& outcome);
    void clearForNextQuestion();
    void showFirst();
    void showLater(size_t index);
    void showNotListed();
    void showCounts();
    void applyFonts();

    SerialPortManager& m_manager;
    std::vector<Press> m_presses;
    qint64 m_counts1 = 0;
    qint64 m_counts2 = 0;
    qint64 m_notListed = 0; // of this question, beyond maxLaterPresses
    int m_zoom = 0;
    int m_wheelZoom = 0;

    QLabel* m_question;
    QLabel* m_counts;
    QPushButton* m_fullScreenButton;
    QPushButton* m_nextButton;
    FirstPressTile* m_tile;
    QListWidget* m_later;
};

// The first press: its number huge on a tile of its button's colour, the player and the time
// under it; the text grows and shrinks with the tile. Before a press, a dimmed prompt.
class FirstPressTile : public QWidget {
    Q_OBJECT
public:
    explicit FirstPressTile(QWidget* parent = nullptr);

    void showPress(QChar button, const QString& player, const QString& time);
    void clear();

    QChar button() const { return m_button; }
    const QString& player() const { return m_player; }
    const QString& time() const { return m_time; }
    // The point size of the number as last drawn, which follows the tile's size.
    qreal numberPointSize() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QChar m_button;
    QString m_player;
    QString m_time;
};

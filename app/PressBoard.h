#pragma once

#include <QDateTime>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <vector>

class BoardStatus;
class FirstPressTile;
class QLabel;
class QListWidget;
class QPushButton;
class QSpinBox;
class SerialPortManager;
class Teams;
struct NotificationOutcome;
struct PressEvent;

// Who pressed first, readable across the room: the question's number; the team that pressed
// first, largest, with its button's number in its colour; then a row for each other team in the
// order they first pressed, with how long after the first it came (from the read times); a
// team's repeats are counted in its own place, never a row of their own. Above them, what keeps
// presses from the game (BoardStatus); beside the question, each button's presses since the
// start. The host's controls: one question back, the number set by hand, a new quiz, full
// screen and Next Question. The text grows with the board, so that full screen on a projector
// fills the screen.
class PressBoard : public QWidget {
    Q_OBJECT
public:
    // A team in a question: its first press, and how it fared.
    struct Team {
        enum class Report { waiting, notified, failed, notSent };
        QChar button;
        quint64 firstSequence = 0;
        QDateTime firstReadAt; // UTC
        qint64 firstReadAtNs = 0;
        qint64 presses = 1; // in this question, its first among them
        QString player;     // as the server named it
        Report report = Report::waiting;
        QString failure; // why its report failed (BoardStatus::failureText())
    };

    PressBoard(SerialPortManager& manager, const Teams& teams, QWidget* parent = nullptr);

    // The shown question's teams, in the order they first pressed; the first is first.
    const std::vector<Team>& teams() const;
    // Presses of `button` since the start.
    qint64 count(QChar button) const;

    // What the tile of the first press says: its button, its team's name if it has one,
    // "first"; empty before the first press. Screen readers are told it as it changes.
    QString announcement() const;
    // The row of a later team: button, name, the time after the first ("+0.143 s"), and, when
    // there are any, its repeats and why its report failed.
    QString laterLine(const Team& team) const;
    // The time of day of a team's first press, to the millisecond.
    QString timeText(const Team& team) const;

    QPushButton* nextQuestionButton() const { return m_nextButton; }
    QPushButton* previousQuestionButton() const { return m_previousButton; }
    QPushButton* newQuizButton() const { return m_newQuizButton; }
    QSpinBox* questionField() const { return m_questionField; }
    QPushButton* fullScreenButton() const { return m_fullScreenButton; }
    QListWidget* laterList() const { return m_later; }
    FirstPressTile* firstPressTile() const { return m_tile; }
    QLabel* questionLabel() const { return m_question; }
    QLabel* countsLabel() const { return m_counts; }
    BoardStatus* status() const { return m_status; }

    // Text other than the first press at zoom `step` (Appearance::zoomFactor()).
    void setZoom(int step);
    // The "Full Screen" button's face: it leaves full screen while the board is.
    void setFullScreenShown(bool shown);

    // The text follows the board's height, so its smallest height is its own, not that of its
    // parts as their text is now: else a board once large could never be made small again.
    QSize minimumSizeHint() const override;
    static constexpr int smallestHeight = 120;

signals:
    // The "Full Screen" button: show the board alone, or leave that.
    void fullScreenToggled();
    // Ctrl and the wheel over the board: `steps` up (positive) or down.
    void zoomRequested(int steps);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Question {
        quint64 number = 0;
        std::vector<Team> teams;
    };
    // Questions kept, so that one the host goes back to shows as it was.
    static constexpr size_t keptQuestions = 16;

    void pressRead(const PressEvent& press);
    void pressSettled(const NotificationOutcome& outcome);
    void showQuestion();
    Question& question(quint64 number);
    void showFirst();
    void showLater(size_t index);
    void showAll();
    void showCounts();
    void showSoon();
    QString detailOf(const Team& team) const;
    void applySizes();

    SerialPortManager& m_manager;
    const Teams& m_teams;
    std::deque<Question> m_questions; // the latest last
    quint64 m_shown = 0;              // the question on the board
    qint64 m_counts1 = 0;
    qint64 m_counts2 = 0;
    // Presses announced by pressRead and not yet settled, in press order: those settled without
    // one (a flood's, a stopped loop's) are counted as they settle.
    struct Announced {
        quint64 sequence = 0;
        QChar button;
    };
    std::deque<Announced> m_unsettled;
    // The counts and the repeats change with every press: shown once a frame, not per press.
    QTimer m_frame;
    int m_zoom = 0;
    int m_wheelZoom = 0;

    BoardStatus* m_status;
    QLabel* m_question;
    QLabel* m_counts;
    QPushButton* m_previousButton;
    QSpinBox* m_questionField;
    QPushButton* m_newQuizButton;
    QPushButton* m_fullScreenButton;
    QPushButton* m_nextButton;
    FirstPressTile* m_tile;
    QListWidget* m_later;
};

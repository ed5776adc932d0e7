#pragma once

#include "manager/SerialPortManager.h"

#include <QWidget>

#include <memory>

class ControlPanel;
class LogHeader;
class LogView;
class PressBoard;
class QShortcut;
class QSplitter;
class StatusLine;
class Teams;

// The root of the window: the controls, the status line, and the board above the log, the line
// between them movable. Each part shows the window's one manager; the window itself keeps only
// how the log and the board are shown: milliseconds, zoom, the board alone on the screen.
class ContentView : public QWidget {
    Q_OBJECT
public:
    // Shows `manager` and owns it from now on: deleting the window deletes the manager, once
    // the views that read it are gone.
    explicit ContentView(std::unique_ptr<SerialPortManager> manager, QWidget* parent = nullptr);
    // With a manager of its own made from `options`, for a window that needs no more than that
    // (tests, the benchmark, the screenshot); the application makes its manager itself.
    explicit ContentView(SerialPortManager::Options options = {}, QWidget* parent = nullptr);
    ~ContentView() override;

    SerialPortManager& manager() const { return *m_manager; }
    PressBoard* board() const { return m_board; }
    // The buttons' team names and colours, as the host sets them in the window.
    Teams& teams() const { return *m_teams; }
    LogView* logView() const { return m_logView; }

    // The log's times with milliseconds, or to the second.
    bool showsMilliseconds() const { return m_showMilliseconds; }
    void setShowMilliseconds(bool on);
    // The zoom step of the log and the board (Appearance::zoomFactor()), within the bounds
    // that Settings keeps.
    int zoom() const { return m_zoom; }
    void setZoom(int step);
    // The line between the board and the log, as QSplitter saves it.
    QByteArray splitterState() const;
    void restoreSplitterState(const QByteArray& state);

    // The board alone, full screen on the screen the window is on (F11); Esc or F11 returns.
    bool isBoardOnly() const { return m_boardOnly; }
    void setBoardOnly(bool on);

    static const QString readyMessage;

    // Why the choices are not being saved (Settings::saveProblem()); empty hides the mark.
    void showSettingsProblem(const QString& problem);

signals:
    void showMillisecondsChanged(bool on);
    void zoomChanged(int step);
    void splitterMoved();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void makeTabOrder();
    void makeShortcuts();

    std::unique_ptr<SerialPortManager> m_manager;
    bool m_shownBefore = false;
    Teams* m_teams = nullptr;

    ControlPanel* m_controls = nullptr;
    StatusLine* m_statusLine = nullptr;
    PressBoard* m_board = nullptr;
    QSplitter* m_splitter = nullptr;
    QWidget* m_logPanel = nullptr;
    LogHeader* m_logHeader = nullptr;
    LogView* m_logView = nullptr;
    bool m_showMilliseconds = false;
    int m_zoom = 0;
    bool m_boardOnly = false;
    Qt::WindowStates m_statesBeforeBoardOnly;
    QList<QWidget*> m_hiddenForBoard;
    QShortcut* m_leaveBoardOnly = nullptr;
};

#pragma once

#include "manager/SerialPortManager.h"

#include <QWidget>

#include <memory>

class LogView;
class PressBoard;
class QSplitter;
class QCheckBox;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QShortcut;
class StatusLine;

// The root of the window: three groups of controls, the status line, the log header and the
// log. Every control shows a property of the window's one manager and writes it back; the
// buttons call its commands. The window keeps no other state.
class ContentView : public QWidget {
    Q_OBJECT
public:
    // `options` reach the manager; production uses the defaults.
    explicit ContentView(SerialPortManager::Options options = {}, QWidget* parent = nullptr);
    ~ContentView() override;

    SerialPortManager& manager() const { return *m_manager; }
    PressBoard* board() const { return m_board; }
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

private:
    QWidget* makeConnectionGroup();
    QWidget* makeApiGroup();
    QWidget* makeOptionsGroup();
    QWidget* makeLogHeader();
    void makeShortcuts();
    void bind();

    void showPorts();
    void showSelectedPort();
    void showSelectedBaudRate();
    void showConnectionState();
    void showUrlPrefix();
    void showSoundProblem();
    void connectOrDisconnect();

    std::unique_ptr<SerialPortManager> m_manager;
    bool m_started = false;

    QComboBox* m_portPicker = nullptr;
    QComboBox* m_baudPicker = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_connectButton = nullptr;
    QLineEdit* m_urlField = nullptr;
    QAction* m_urlMark = nullptr;
    QLabel* m_urlProblem = nullptr;
    QCheckBox* m_playSoundBox = nullptr;
    QLabel* m_soundProblem = nullptr;
    QCheckBox* m_apiRequestBox = nullptr;
    QLabel* m_settingsProblem = nullptr;
    StatusLine* m_statusLine = nullptr;
    QPushButton* m_clearButton = nullptr;
    QCheckBox* m_millisecondsBox = nullptr;
    LogView* m_logView = nullptr;
    PressBoard* m_board = nullptr;
    QSplitter* m_splitter = nullptr;
    QWidget* m_logPanel = nullptr;
    bool m_showMilliseconds = false;
    int m_zoom = 0;
    bool m_boardOnly = false;
    Qt::WindowStates m_statesBeforeBoardOnly;
    QList<QWidget*> m_hiddenForBoard;
    QShortcut* m_leaveBoardOnly = nullptr;
};

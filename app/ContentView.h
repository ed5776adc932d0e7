#pragma once

#include "manager/SerialPortManager.h"

#include <QWidget>

#include <memory>

class LogView;
class QCheckBox;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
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

    static const QString readyMessage;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeConnectionGroup();
    QWidget* makeApiGroup();
    QWidget* makeOptionsGroup();
    QWidget* makeLogHeader();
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
    StatusLine* m_statusLine = nullptr;
    QPushButton* m_clearButton = nullptr;
    LogView* m_logView = nullptr;
};

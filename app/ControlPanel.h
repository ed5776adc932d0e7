#pragma once

#include <QWidget>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SerialPortManager;

// The three groups of controls at the top of the window: Connection (port, baud rate, Refresh,
// Connect), API (the URL prefix) and Options (sound, requests). Every control shows a property
// of the manager and writes it back; the buttons call its commands. It keeps no other state.
class ControlPanel : public QWidget {
    Q_OBJECT
public:
    explicit ControlPanel(SerialPortManager& manager, QWidget* parent = nullptr);

    // For the window's F5, and its tab order, which goes on after the panel's last control.
    QPushButton* refreshButton() const { return m_refreshButton; }
    QWidget* lastInTabOrder() const;
    // Why the choices are not being saved (Settings::saveProblem()); empty hides the mark.
    void showSettingsProblem(const QString& problem);

private:
    QWidget* makeConnectionGroup();
    QWidget* makeApiGroup();
    QWidget* makeOptionsGroup();
    void bind();

    void showPorts();
    void showSelectedPort();
    void showSelectedBaudRate();
    void showConnectionState();
    void showUrlPrefix();
    void showSoundProblem();
    void connectOrDisconnect();

    SerialPortManager& m_manager;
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
};

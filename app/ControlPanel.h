#pragma once

#include <QWidget>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SerialPortManager;
class Teams;

// The three groups of controls at the top of the window: Connection (port, baud rate, Refresh,
// Connect), Options (the URL prefix, sound, requests) and Teams (each button's team name and
// colour). Every control shows a property of the manager or the teams and writes it back; the
// buttons call the manager's commands. It keeps no other state.
class ControlPanel : public QWidget {
    Q_OBJECT
public:
    ControlPanel(SerialPortManager& manager, Teams& teams, QWidget* parent = nullptr);

    // For the window's F5, and its tab order, which goes on after the panel's last control.
    QPushButton* refreshButton() const { return m_refreshButton; }
    QWidget* lastInTabOrder() const;
    // Why the choices are not being saved (Settings::saveProblem()); empty hides the mark.
    void showSettingsProblem(const QString& problem);

private:
    QWidget* makeConnectionGroup();
    QWidget* makeOptionsGroup();
    QWidget* makeTeamsGroup();
    void bind();

    void showPorts();
    void showSelectedPort();
    void showSelectedBaudRate();
    void showConnectionState();
    void showUrlPrefix();
    void showSoundProblem();
    void showTeams();
    void connectOrDisconnect();

    SerialPortManager& m_manager;
    Teams& m_teams;
    QLineEdit* m_nameFields[2] = {};
    QComboBox* m_colorPickers[2] = {};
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

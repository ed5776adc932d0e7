#pragma once

#include <QByteArray>
#include <QString>

// A pseudo-terminal standing in for the buzzer box: the application opens slavePath() with its
// real termios code, the test writes "device" bytes into the master.
class PtyDevice {
public:
    PtyDevice();
    ~PtyDevice();
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    bool isValid() const { return m_master >= 0; }
    const QString& slavePath() const { return m_slavePath; }

    // Sends bytes as the device would.
    bool write(const QByteArray& bytes);
    // Bytes written that no reader of the slave has taken yet; -1 if that cannot be told.
    int unread() const;
    // Unplugs the device: readers of the slave get EIO, then end of file.
    void unplug();
    // True while some descriptor still holds the slave open. Closing every slave descriptor
    // makes the master read EIO; so this tells whether the application really let go.
    bool slaveHeldOpen() const;

private:
    int m_master = -1;
    int m_slave = -1; // kept only until the application has opened its own
    QString m_slavePath;
};

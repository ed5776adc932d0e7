#pragma once

#include <QByteArray>
#include <QString>

// What a port's path may lead to that is not a serial port, made in a folder of the test's own,
// and a count of the opens of it. The bytes in a file or a FIFO read as presses.
class StandIn {
public:
    enum class Kind {
        regularFile,
        fifo,
        fifoWithWriter,
        directory,
        nullDevice,
        zeroDevice,
        randomDevice
    };
    static inline const QByteArray presses = QByteArrayLiteral("1\r\n2\r\n");

    // At `dir`/`name`. A device is a node with the numbers of the real one (/dev/null,
    // /dev/zero, /dev/urandom), made with mknod where the test runs as root, so that what opens
    // it can be counted; else the real node itself, which is only ever looked at or read.
    StandIn(Kind kind, const QString& dir, const QString& name = QStringLiteral("ttyBOX0"));
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    bool isValid() const { return !m_path.isEmpty(); }
    const QString& path() const { return m_path; }
    // What the port's reason calls it: "a regular file", "a character device but not a
    // terminal", ...
    static QString kindText(Kind kind);

    // Whether opens of path() can be counted: not for a real device, which others open too.
    bool countsOpens() const { return m_watch >= 0; }
    // Opens of path() since it was made (inotify's IN_OPEN; a failed open is none).
    int opens();
    // Bytes the FIFO's writer put in that no one has read; -1 for other kinds.
    int unread() const;

private:
    QString m_path;
    int m_writer = -1; // fifoWithWriter: holds the FIFO open, the presses in it
    int m_watch = -1;
    int m_opens = 0;
};

#pragma once

#include <QString>

// Opening a serial port, why an open failed, who holds a device, and letting go of one again.
namespace opening {

// Opens and configures a raw 8N1 line, locked against other readers (flock); the open
// descriptor, or -1 with the reason in `error` (an errno; EBUSY when another holds the lock).
// Only a terminal is opened: for anything else (a regular file, a FIFO, a directory, a
// character device that is no terminal such as /dev/urandom) `error` is ENOTTY, and on Linux
// the node is not even opened, its number being checked against the kernel's tty drivers
// first. A pseudo-terminal is a terminal; a link is followed. Close it with closePort().
int openPort(const QString& path, qint64 baudRate, int* error = nullptr);

// The line that follows "Failed to open " + path: why, from the errno of the attempt, and what
// to do about it. Permission: names the device's group and how to join it. In use: names the
// program that holds the device's lock when /proc/locks tells. Gone: says so. Not a terminal:
// "PATH is not a serial port: it is a regular file." (a FIFO, a directory, a character device
// but not a terminal, ...).
QString failureReason(const QString& path, int error);

// The process holding an advisory lock on `path`, as "picocom, process 4242", "this program"
// for one of our own, or empty when none can be found (or this system has no /proc/locks).
QString lockHolder(const QString& path);

// "major:minor" of the character device open on `fd`, as sysfs writes it; empty when `fd` is
// not one.
QString deviceNumber(int fd);

// Gives up the lock that openPort took, then closes. The lock belongs to the open file, which a
// read loop's duplicate descriptor may keep open a moment longer: unlocking first frees the
// device for the next open at once.
void closePort(int fd);

} // namespace opening

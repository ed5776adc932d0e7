#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// Finding the serial devices of the machine. Two halves: a platform query that yields one
// candidate device path per serial device, and a selection that filters and sorts them.
// SerialPortManager::enumerateSerialPorts() is selectSerialPorts(platformSerialPortCandidates(),
// platformPathFilter). Nothing here opens a device node or keeps state between calls.
namespace discovery {

// The part every listed path must contain. On macOS only the call-out nodes count; on Linux
// the tty nodes have no such prefix, so the macOS filter would hide every device there.
inline constexpr QStringView applePathFilter = u"/dev/cu.";
inline constexpr QStringView linuxPathFilter = u"/dev/";
#ifdef __APPLE__
inline constexpr QStringView platformPathFilter = applePathFilter;
#else
inline constexpr QStringView platformPathFilter = linuxPathFilter;
#endif

// Keeps the candidates that contain `requiredPart` anywhere (case-sensitive) and sorts them
// ascending by Unicode code point, compared in canonical form (NFC). Stable; duplicates stay.
// The paths are returned as given, not normalised, so that they still name the node.
QStringList selectSerialPorts(const QStringList& candidates, QStringView requiredPart);

// The tty devices with hardware behind them, as node paths, in directory order: entries of
// `sysfsRoot` that have a `device` link and whose `type` (if any) does not read 0. The path
// is "/dev/" + DEVNAME from the entry's uevent, or "/dev/" + the entry name without one.
// A missing or unreadable root gives the empty list.
QStringList sysfsSerialPortCandidates(const QString& sysfsRoot = QStringLiteral("/sys/class/tty"));

#ifdef __APPLE__
// The call-out paths ("IOCalloutDevice") of every IOKit serial stream service; empty when the
// registry cannot be asked.
QStringList ioKitSerialPortCandidates();
#endif

// The platform's query: IOKit on macOS, sysfs elsewhere.
QStringList platformSerialPortCandidates();

} // namespace discovery

#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// One serial port as the machine describes it.
struct PortInfo {
    // The node to open, e.g. "/dev/ttyUSB0".
    QString path;
    // What the device says it is: "Buzzer Box (FTDI, BZ000001)", the USB product string followed
    // by the manufacturer and serial number it reports; "USB device 1a86:7523" for an adapter
    // without strings; empty when the device says nothing (built-in ports).
    QString description;
    // Stays the same when the same device is plugged in again, whatever node it gets: built from
    // the USB vendor, product and serial number, or, for an adapter without a serial number, its
    // vendor and product and the USB port it is plugged into; the interface is part of it, so
    // the two ports of a dual adapter differ. Empty for built-in ports and for ports listed
    // without sysfs. Opaque: compare it, store it, never take it apart.
    QString identity;
    bool isUsb = false;
    // The node's "major:minor" as sysfs gives it, e.g. "188:0"; empty when unknown. Tells whether
    // an opened descriptor is the device that was listed.
    QString deviceNumber;

    friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

// Finding the serial devices of the machine. Two halves: a platform query that yields the
// candidate ports, and a selection that filters and sorts them. Nothing here opens a device node
// or keeps state between calls.
namespace discovery {

inline const QString defaultSysfsRoot = QStringLiteral("/sys/class/tty");
inline const QString defaultDevRoot = QStringLiteral("/dev");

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
// The same order for described ports, by path.
void sortByPath(QList<PortInfo>& ports);

// The tty devices with hardware behind them, sorted by path: entries of `sysfsRoot` (laid out
// like /sys/class/tty) that have a `device` link, whose `type` (if any) does not read 0 and whose
// node exists. The node is `devRoot` + "/" + DEVNAME from the entry's uevent (the entry's name
// without one). USB adapters are described from the USB device found by walking up from the
// `device` link. A missing or unreadable root gives the empty list.
QList<PortInfo> sysfsSerialPorts(const QString& sysfsRoot = defaultSysfsRoot,
                                 const QString& devRoot = defaultDevRoot);

#ifdef __APPLE__
// The call-out paths ("IOCalloutDevice") of every IOKit serial stream service; empty when the
// registry cannot be asked.
QStringList ioKitSerialPortCandidates();
#endif

// The platform's ports, sorted by path: sysfs on Linux (with the roots given); on macOS the
// IOKit call-out paths, without description or identity (reading the USB strings and IDs from
// the registry's parent entries is not done there yet).
QList<PortInfo> platformSerialPorts(const QString& sysfsRoot = defaultSysfsRoot,
                                    const QString& devRoot = defaultDevRoot);

// The paths of `ports`, in their order.
QStringList pathsOf(const QList<PortInfo>& ports);

// The serial devices present now, sorted; empty when there are none or the system cannot be
// asked.
QStringList enumerateSerialPorts();

} // namespace discovery

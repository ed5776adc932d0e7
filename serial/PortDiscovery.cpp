#include "serial/PortDiscovery.h"

#include "base/OutsideText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace discovery {

namespace {

// QString's own order compares UTF-16 code units, which puts characters above U+FFFF before
// those in U+E000..U+FFFF; UCS-4 keys give true code-point order.
QList<uint> sortKey(const QString& path) {
    return path.normalized(QString::NormalizationForm_C).toUcs4();
}

bool keyLess(const QList<uint>& a, const QList<uint>& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

QString readSysfsFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Attributes are a page at most; a bound keeps a strange file from costing more.
    return QString::fromUtf8(file.read(4096));
}

// A string the device reports, as plain text on one line: runs of white space (the line end
// sysfs adds among them) become one space, other controls are escaped.
QString deviceString(const QString& path) {
    return plainText(readSysfsFile(path).simplified());
}

QString devName(const QString& uevent) {
    const QStringList lines = uevent.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("DEVNAME=")))
            return line.mid(8).trimmed();
    }
    return {};
}

// Fills in what the USB device above `deviceDir` (the tty's parent device) says about itself.
// Leaves `info` alone when there is no USB device up there (built-in and platform ports).
void describeUsb(const QString& deviceDir, PortInfo& info) {
    // ftdi_sio puts the tty under a port device under the interface, cdc_acm right under the
    // interface; the USB device with idVendor is a level or two up. A few levels are enough, and
    // the walk never leaves the devices tree.
    QDir dir(deviceDir);
    QString interface;
    for (int level = 0; level < 6; ++level) {
        if (QFileInfo::exists(dir.filePath(QStringLiteral("idVendor")))) {
            const auto attribute = [&](const char* name) {
                return deviceString(dir.filePath(QLatin1String(name)));
            };
            const QString vendor = attribute("idVendor");
            const QString product = attribute("idProduct");
            const QString serial = attribute("serial");
            const QString manufacturer = attribute("manufacturer");
            const QString productName = attribute("product");

            info.isUsb = true;
            QStringList details;
            if (!manufacturer.isEmpty() && manufacturer != productName)
                details << manufacturer;
            if (!serial.isEmpty())
                details << serial;
            info.description = productName.isEmpty()
                                   ? QStringLiteral("USB device %1:%2").arg(vendor, product)
                                   : productName;
            if (!details.isEmpty())
                info.description +=
                    QStringLiteral(" (") + details.join(QStringLiteral(", ")) + QLatin1Char(')');

            // Without a serial number only the socket tells two adapters of one model apart;
            // vendor and product keep another model in that socket from passing for the box.
            info.identity =
                serial.isEmpty()
                    ? QStringLiteral("usb-port:%1:%2:%3").arg(dir.dirName(), vendor, product)
                    : QStringLiteral("usb:%1:%2:%3").arg(vendor, product, serial);
            if (!interface.isEmpty())
                info.identity += QLatin1Char(':') + interface;
            return;
        }
        // An interface directory is named "<usb port>:<configuration>.<interface>".
        const QString name = dir.dirName();
        const qsizetype colon = name.indexOf(QLatin1Char(':'));
        if (colon > 0 && name.at(0).isDigit())
            interface = name.mid(colon + 1);
        if (name == QLatin1String("devices") || !dir.cdUp())
            return;
    }
}

} // namespace

QStringList selectSerialPorts(const QStringList& candidates, QStringView requiredPart) {
    struct Item {
        QList<uint> key;
        QString path;
    };
    std::vector<Item> items;
    items.reserve(candidates.size());
    for (const QString& path : candidates) {
        if (path.contains(requiredPart, Qt::CaseSensitive))
            items.push_back({sortKey(path), path});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return keyLess(a.key, b.key); });

    QStringList result;
    result.reserve(qsizetype(items.size()));
    for (Item& item : items)
        result.append(std::move(item.path));
    return result;
}

void sortByPath(QList<PortInfo>& ports) {
    struct Item {
        QList<uint> key;
        PortInfo info;
    };
    std::vector<Item> items;
    items.reserve(ports.size());
    for (PortInfo& info : ports)
        items.push_back({sortKey(info.path), std::move(info)});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return keyLess(a.key, b.key); });
    ports.clear();
    for (Item& item : items)
        ports.append(std::move(item.info));
}

QList<PortInfo> sysfsSerialPorts(const QString& sysfsRoot, const QString& devRoot) {
    QList<PortInfo> result;
    // Each event and each fallback tick looks again, and every call into sysfs costs several
    // microseconds: one readdir and one access per entry, stat only for what is left.
    DIR* root = ::opendir(QFile::encodeName(sysfsRoot).constData());
    if (!root)
        return result;
    const int rootFd = ::dirfd(root);
    while (const dirent* e = ::readdir(root)) {
        const QByteArray rawName(e->d_name);
        if (rawName == "." || rawName == "..")
            continue;
        // Pseudo-terminals and virtual consoles have no device behind them.
        if (::faccessat(rootFd, (rawName + "/device").constData(), F_OK, 0) != 0)
            continue;
        const QString name = QFile::decodeName(rawName);
        const QString entry = sysfsRoot + QLatin1Char('/') + name;
        const QFileInfo device(entry + QLatin1String("/device"));
        // A legacy 8250 slot without a UART reports type 0; opening it would only fail.
        if (readSysfsFile(entry + QLatin1String("/type")).trimmed() == QLatin1String("0"))
            continue;
        const QString node = devName(readSysfsFile(entry + QLatin1String("/uevent")));
        PortInfo info;
        info.path = devRoot + QLatin1Char('/') + (node.isEmpty() ? name : node);
        // A node that is not there (yet, or no more, or never in this container) cannot be
        // opened; its entry comes back with the event that brings the node.
        if (!QFileInfo::exists(info.path))
            continue;
        info.deviceNumber = readSysfsFile(entry + QLatin1String("/dev")).trimmed();
        describeUsb(device.canonicalFilePath(), info);
        result.append(std::move(info));
    }
    ::closedir(root);
    sortByPath(result);
    return result;
}

QList<PortInfo> platformSerialPorts([[maybe_unused]] const QString& sysfsRoot,
                                    [[maybe_unused]] const QString& devRoot) {
#ifdef __APPLE__
    QList<PortInfo> result;
    for (const QString& path : selectSerialPorts(ioKitSerialPortCandidates(), platformPathFilter)) {
        PortInfo info;
        info.path = path;
        result.append(std::move(info));
    }
    return result;
#else
    return sysfsSerialPorts(sysfsRoot, devRoot);
#endif
}

QStringList pathsOf(const QList<PortInfo>& ports) {
    QStringList paths;
    paths.reserve(ports.size());
    for (const PortInfo& info : ports)
        paths.append(info.path);
    return paths;
}

QStringList enumerateSerialPorts() {
    return pathsOf(platformSerialPorts());
}

} // namespace discovery

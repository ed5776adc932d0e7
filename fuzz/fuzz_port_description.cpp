// What a USB device says of itself, as sysfs gives it (product, manufacturer, serial number,
// vendor and product IDs), on a temporary tree laid out as the kernel lays it out. The port is
// found, and its description and identity are plain text on one line: --list-ports prints one
// line for it, and the window one item.
#include "FuzzInput.h"

#include "app/CommandLine.h"
#include "base/OutsideText.h"
#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QTemporaryDir dir;
    const QString root = dir.path();
    const QString usb = root + QStringLiteral("/sys/devices/pci0000:00/usb1/1-2");
    const QString tty = usb + QStringLiteral("/1-2:1.0/ttyUSB0");
    const QString classDir = root + QStringLiteral("/sys/class/tty/ttyUSB0");
    const QString devRoot = root + QStringLiteral("/dev");
    static const bool laidOut = [&] {
        return QDir().mkpath(tty + QStringLiteral("/tty/ttyUSB0")) &&
               QDir().mkpath(root + QStringLiteral("/sys/class/tty")) && QDir().mkpath(devRoot) &&
               ::symlink(QFile::encodeName(tty + QStringLiteral("/tty/ttyUSB0")).constData(),
                         QFile::encodeName(classDir).constData()) == 0 &&
               ::symlink(
                   QFile::encodeName(tty).constData(),
                   QFile::encodeName(tty + QStringLiteral("/tty/ttyUSB0/device")).constData()) ==
                   0 &&
               writeFile(tty + QStringLiteral("/tty/ttyUSB0/uevent"), "DEVNAME=ttyUSB0\n") &&
               writeFile(tty + QStringLiteral("/tty/ttyUSB0/dev"), "188:0\n") &&
               writeFile(devRoot + QStringLiteral("/ttyUSB0"), {});
    }();
    FUZZ_CHECK(laidOut);

    // The attributes, cut at NUL bytes (which sysfs never holds); each with its line end. A
    // device may lack the strings, never its IDs.
    const QByteArrayList parts = inputParts(data, size);
    const char* names[] = {"idVendor", "idProduct", "product", "manufacturer", "serial"};
    for (size_t i = 0; i < std::size(names); ++i) {
        const QString path = usb + u'/' + QLatin1String(names[i]);
        if (qsizetype(i) < parts.size() || i < 2)
            FUZZ_CHECK(writeFile(path, parts.value(qsizetype(i)) + '\n'));
        else
            QFile::remove(path);
    }

    const QList<PortInfo> ports =
        discovery::sysfsSerialPorts(root + QStringLiteral("/sys/class/tty"), devRoot);
    FUZZ_CHECK(ports.size() == 1);
    const PortInfo& port = ports[0];
    FUZZ_CHECK(port.isUsb);
    FUZZ_CHECK(port.path == devRoot + QStringLiteral("/ttyUSB0"));
    FUZZ_CHECK(plainText(port.description) == port.description, "%s", qPrintable(port.description));
    FUZZ_CHECK(!port.description.contains(u'\t'));
    FUZZ_CHECK(plainText(port.identity) == port.identity, "%s", qPrintable(port.identity));
    FUZZ_CHECK(!port.identity.isEmpty());
    const QString listed = listPortsText(root + QStringLiteral("/sys/class/tty"), devRoot);
    FUZZ_CHECK(listed.count(u'\n') == 1 && listed.endsWith(u'\n'), "%s", qPrintable(listed));
    return 0;
}

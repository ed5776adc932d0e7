#include "support/FakeSerialTree.h"

#include <QDir>
#include <QFile>

#include <cstdio>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

FakeSerialTree::FakeSerialTree(const QString& nodes)
    : m_devRoot(nodes.isEmpty() ? m_dir.filePath(QStringLiteral("dev")) : nodes) {
    QDir().mkpath(sysfsRoot());
    QDir().mkpath(devRoot());
}

FakeSerialTree::~FakeSerialTree() = default;

bool FakeSerialTree::writeFile(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.toUtf8()) == text.toUtf8().size();
}

bool FakeSerialTree::link(const QString& target, const QString& linkPath) {
    QDir().mkpath(QFileInfo(linkPath).path());
    // As given, so that relative links stay relative as in sysfs.
    return ::symlink(QFile::encodeName(target).constData(),
                     QFile::encodeName(linkPath).constData()) == 0;
}

PtyDevice* FakeSerialTree::plugUsb(const QString& name, const UsbAdapter& a,
                                   const BeforeNode& beforeNode) {
    const QString usbDir =
        m_dir.filePath(QStringLiteral("sys/devices/pci0000:00/0000:00:14.0/usb1/") + a.usbPort);
    const auto attribute = [&](const char* file, const QString& value) {
        return value.isEmpty() || writeFile(usbDir + u'/' + QLatin1String(file), value + u'\n');
    };
    if (!attribute("idVendor", a.vendor) || !attribute("idProduct", a.product) ||
        !attribute("serial", a.serial) || !attribute("manufacturer", a.manufacturer) ||
        !attribute("product", a.productName))
        return nullptr;
    const QString interface = a.usbPort + QStringLiteral(":1.0");
    const QString interfaceDir = usbDir + u'/' + interface;
    if (!writeFile(interfaceDir + QStringLiteral("/bInterfaceNumber"), QStringLiteral("00\n")))
        return nullptr;
    if (a.acm)
        return plug(name, interfaceDir + QStringLiteral("/tty/") + name,
                    QStringLiteral("../../../") + interface, usbDir, beforeNode);
    return plug(name, interfaceDir + u'/' + name + QStringLiteral("/tty/") + name,
                QStringLiteral("../../../") + name, usbDir, beforeNode);
}

PtyDevice* FakeSerialTree::plugBuiltIn(const QString& name) {
    const QString pnp = QStringLiteral("00:0") + QString::number(m_plugged.size() % 10);
    const QString ttyDir =
        m_dir.filePath(QStringLiteral("sys/devices/pnp0/") + pnp + QStringLiteral("/tty/") + name);
    // A 16550A; type 0 would be a slot without a UART.
    if (!writeFile(ttyDir + QStringLiteral("/type"), QStringLiteral("4\n")))
        return nullptr;
    return plug(name, ttyDir, QStringLiteral("../../../") + pnp, ttyDir);
}

PtyDevice* FakeSerialTree::plug(const QString& name, const QString& ttyDir,
                                const QString& deviceLink, const QString& removeWithIt,
                                const BeforeNode& beforeNode) {
    if (m_plugged.count(name))
        return nullptr;
    auto device = std::make_unique<PtyDevice>();
    struct stat st {};
    if (!device->isValid() || ::stat(QFile::encodeName(device->slavePath()).constData(), &st) != 0)
        return nullptr;
    const QString number = QStringLiteral("%1:%2").arg(major(st.st_rdev)).arg(minor(st.st_rdev));
    if (!writeFile(ttyDir + QStringLiteral("/dev"), number + u'\n') ||
        !writeFile(ttyDir + QStringLiteral("/uevent"),
                   QStringLiteral("MAJOR=%1\nMINOR=%2\nDEVNAME=%3\n")
                       .arg(major(st.st_rdev))
                       .arg(minor(st.st_rdev))
                       .arg(name)) ||
        !link(deviceLink, ttyDir + QStringLiteral("/device")) ||
        !link(ttyDir, sysfsRoot() + u'/' + name))
        return nullptr;
    if (beforeNode)
        beforeNode(*device);
    if (!link(device->slavePath(), node(name)))
        return nullptr;
    PtyDevice* result = device.get();
    m_plugged[name] = Plugged{std::move(device), removeWithIt};
    return result;
}

bool FakeSerialTree::unplug(const QString& name) {
    const auto it = m_plugged.find(name);
    if (it == m_plugged.end())
        return false;
    const bool removed = QFile::remove(node(name)) && QFile::remove(sysfsRoot() + u'/' + name) &&
                         QDir(it->second.deviceDir).removeRecursively();
    it->second.device->unplug();
    m_plugged.erase(it);
    return removed;
}

PtyDevice* FakeSerialTree::device(const QString& name) const {
    const auto it = m_plugged.find(name);
    return it == m_plugged.end() ? nullptr : it->second.device.get();
}

bool FakeSerialTree::pointNode(const QString& name, const QString& target) {
    // In one step, as udev replaces links: the node is never missing in between.
    const QString fresh = node(name) + QStringLiteral(".new");
    QFile::remove(fresh);
    return link(target, fresh) && std::rename(QFile::encodeName(fresh).constData(),
                                              QFile::encodeName(node(name)).constData()) == 0;
}

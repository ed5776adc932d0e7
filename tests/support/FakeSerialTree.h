#pragma once

#include "support/PtyDevice.h"

#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <memory>

// A USB serial adapter as sysfs shows it.
struct UsbAdapter {
    QString vendor = QStringLiteral("0403");
    QString product = QStringLiteral("6001");
    QString serial = QStringLiteral("BZ000001"); // empty: the adapter has none
    QString manufacturer = QStringLiteral("FTDI");
    QString productName = QStringLiteral("Buzzer Box");
    QString usbPort = QStringLiteral("1-2"); // where it is plugged in: bus, then ports
    // ftdi_sio hangs the tty under a port device of the interface, cdc_acm (ttyACM) right
    // under the interface.
    bool acm = false;
};

// A temporary sysfs tty class and /dev, laid out as the kernel lays them out, with a
// pseudo-terminal behind every node: the node is a link to the pty's slave and the entry's
// `dev` names the slave's device number. Plugging writes sysfs first and the node last, as the
// kernel does; unplugging removes the node first, then the entry, then drops the line.
class FakeSerialTree {
public:
    // The nodes go into `devRoot`, by default a directory of the tree's own.
    explicit FakeSerialTree(const QString& devRoot = {});
    ~FakeSerialTree();

    bool isValid() const { return m_dir.isValid(); }
    QString sysfsRoot() const { return m_dir.filePath(QStringLiteral("sys/class/tty")); }
    QString devRoot() const { return m_devRoot; }
    QString node(const QString& name) const { return devRoot() + u'/' + name; }

    // What runs once sysfs shows the device and before its node appears.
    using BeforeNode = std::function<void(PtyDevice&)>;

    // The device behind `name` (e.g. "ttyUSB0"), or null when plugging failed.
    PtyDevice* plugUsb(const QString& name, const UsbAdapter& adapter = {},
                       const BeforeNode& beforeNode = {});
    // A built-in UART, such as ttyS0.
    PtyDevice* plugBuiltIn(const QString& name);
    bool unplug(const QString& name);
    PtyDevice* device(const QString& name) const;
    // Points the node of `name` elsewhere (another file, a directory), leaving sysfs alone.
    bool pointNode(const QString& name, const QString& target);

    // Writes a sysfs entry without a device behind it; for layouts the fixture does not make.
    static bool writeFile(const QString& path, const QString& text);
    static bool link(const QString& target, const QString& linkPath);

private:
    PtyDevice* plug(const QString& name, const QString& ttyDir, const QString& deviceLink,
                    const QString& removeWithIt, const BeforeNode& beforeNode = {});

    QTemporaryDir m_dir;
    QString m_devRoot;
    struct Plugged {
        std::unique_ptr<PtyDevice> device;
        QString deviceDir; // removed on unplug
    };
    std::map<QString, Plugged> m_plugged;
};

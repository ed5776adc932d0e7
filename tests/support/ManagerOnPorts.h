#pragma once

#include "manager/SerialPortManager.h"
#include "support/FakeSerialTree.h"
#include "support/PtyDevice.h"

#include <QStringList>

// Options for a manager whose port list is `ports`, as given: no discovery, so no descriptions
// and no identities, and reconnecting waits for the same path.
inline SerialPortManager::Options optionsOnPorts(const QStringList& ports) {
    SerialPortManager::Options options;
    options.portSource = [ports] { return ports; };
    return options;
}

// The same with `device` as the only port.
inline SerialPortManager::Options optionsOnDevice(const PtyDevice& device) {
    return optionsOnPorts({device.slavePath()});
}

// Options for a manager that discovers in `tree`, its sysfs and its /dev.
inline SerialPortManager::Options optionsOnTree(const FakeSerialTree& tree) {
    SerialPortManager::Options options;
    options.sysfsRoot = tree.sysfsRoot();
    options.devRoot = tree.devRoot();
    return options;
}

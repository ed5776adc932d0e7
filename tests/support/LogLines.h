#pragma once

#include "manager/SerialPortManager.h"

#include <QStringList>

// The messages of the manager's log from entry `from` on, oldest first.
inline QStringList logMessages(const SerialPortManager& m, qsizetype from = 0) {
    QStringList out;
    for (auto it = m.logEntries().begin() + from; it != m.logEntries().end(); ++it)
        out << it->message;
    return out;
}

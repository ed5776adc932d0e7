#pragma once

#include "app/log/LogModel.h"
#include "manager/SerialPortManager.h"

// True when the model shows the manager's log as it is now: one row per entry, in order, with
// the entry's id and message.
inline bool modelMatchesLog(const LogModel& model, const SerialPortManager& manager) {
    const LogEntries& entries = manager.logEntries();
    if (model.rowCount() != int(entries.size()))
        return false;
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row);
        if (index.data(LogModel::IdRole).toULongLong() != entries[size_t(row)].id ||
            index.data().toString() != entries[size_t(row)].message)
            return false;
    }
    return true;
}

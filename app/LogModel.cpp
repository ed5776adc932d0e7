/*
 * Turns the manager's signals around each change of its log into the begin and end calls of Qt's
 * item models. Reads go straight to the manager's entries, so each pair has to enclose the change
 * itself, or views would see a row count that contradicts what was announced.
 */
#include "app/LogModel.h"

#include "manager/SerialPortManager.h"

LogModel::LogModel(const SerialPortManager& manager, QObject* parent)
    : QAbstractListModel(parent), m_manager(manager) {
    QObject::connect(&manager, &SerialPortManager::logEntryAboutToBeAppended, this, [this] {
        // Counted before the entry goes in, so it is the new row's index: with 3 entries, row 3.
        const int row = rowCount();
        beginInsertRows({}, row, row);
    });
    QObject::connect(&manager, &SerialPortManager::logEntryAppended, this,
                     &LogModel::endInsertRows);
    QObject::connect(&manager, &SerialPortManager::logFrontAboutToBeRemoved, this,
                     [this](int count) { beginRemoveRows({}, 0, count - 1); });
    QObject::connect(&manager, &SerialPortManager::logFrontRemoved, this, &LogModel::endRemoveRows);
    QObject::connect(&manager, &SerialPortManager::logAboutToBeCleared, this,
                     &LogModel::beginResetModel);
    QObject::connect(&manager, &SerialPortManager::logCleared, this, &LogModel::endResetModel);
}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_manager.logEntries().size());
}

const LogEntry& LogModel::entry(int row) const {
    // Unchecked: a negative row would wrap to a huge index.
    return m_manager.logEntries()[size_t(row)];
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    // Also turns away rows past the end, which entry() would not.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const LogEntry& e = entry(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return e.message;
    case IdRole:
        return e.id;
    case TimestampRole:
        return e.timestamp;
    case TypeRole:
        return int(e.type);
    default:
        return {};
    }
}

QHash<int, QByteArray> LogModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(IdRole, "id");
    names.insert(TimestampRole, "timestamp");
    names.insert(TypeRole, "type");
    return names;
}

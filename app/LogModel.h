#pragma once

#include "manager/LogEntry.h"

#include <QAbstractListModel>

class SerialPortManager;

// The manager's log as a list model: one row per entry, oldest first. It stores nothing itself
// and forwards exactly the change the manager announces (an append, a removal from the front, a
// clear), so a view keeps its rows when the oldest entries drop out.
class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        TimestampRole, // QDateTime, UTC
        TypeRole,      // int(LogEntryType)
    };

    explicit LogModel(const SerialPortManager& manager, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The entry of `row`, which must be valid; cheaper than going through data().
    const LogEntry& entry(int row) const;

private:
    const SerialPortManager& m_manager;
};

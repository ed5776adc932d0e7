/*
 * Gathers the manager's changes and passes them to views in batches. An append or a removal from
 * the front marks the model pending and starts a single-shot timer, while a clear is announced at
 * once. announceChanges() works out the difference from the running entry numbers and the log's
 * present size. Between announcements rowCount() keeps to the announced rows, while entry() looks
 * them up in the live log.
 */
#include "app/log/LogModel.h"

#include "manager/SerialPortManager.h"

#include <algorithm>

LogModel::LogModel(const SerialPortManager& manager, QObject* parent)
    : QAbstractListModel(parent), m_manager(manager),
      m_appended(qint64(manager.logEntries().size())), m_count(int(manager.logEntries().size())) {
    m_frame.setSingleShot(true);
    m_frame.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_frame, &QTimer::timeout, this, &LogModel::announceChanges);
    m_sinceAnnounced.start();

    QObject::connect(&manager, &SerialPortManager::logEntryAppended, this, [this] {
        ++m_appended;
        logChanged();
    });
    // Needs no count of its own: the number of the oldest entry left follows from m_appended and
    // the log's size.
    QObject::connect(&manager, &SerialPortManager::logFrontRemoved, this, &LogModel::logChanged);
    QObject::connect(&manager, &SerialPortManager::logCleared, this, [this] {
        m_cleared = true;
        m_pending = true;
        announceChanges();
    });
}

void LogModel::logChanged() {
    m_pending = true;
    if (m_frame.isActive())
        return;
    // A line after a quiet spell shows once it has settled; a flood is shown a frame at a time.
    const qint64 sinceLast = m_sinceAnnounced.elapsed();
    // 3 ms after an announcement this waits 16 - 3 = 13 ms; after 100 ms the difference is
    // negative, so the 8 ms minimum holds.
    m_frame.start(int(std::max<qint64>(settleMilliseconds, frameMilliseconds - sinceLast)));
}

void LogModel::announceChanges() {
    m_frame.stop();
    if (!m_pending)
        return;
    // Reset before any signal goes out, so that a change logged by a slot during the announcement
    // counts as pending again.
    m_pending = false;
    const auto size = qint64(m_manager.logEntries().size());
    const qint64 front = m_appended - size;

    // With rows 100 to 149 announced and the log now starting at 120, 20 rows go. Had it moved on
    // to 200, the clamp limits this to the 50 rows views know of.
    const int gone = int(std::clamp<qint64>(front - m_first, 0, m_count));
    emit changesAboutToBeAnnounced(gone, m_cleared);

    if (m_cleared) {
        m_cleared = false;
        beginResetModel();
        m_first = front;
        m_count = int(size);
        endResetModel();
    } else {
        if (gone > 0) {
            beginRemoveRows({}, 0, gone - 1);
            m_first += gone;
            m_count -= gone;
            endRemoveRows();
        }
        // Lines that came and went again within the frame are never shown.
        if (m_count == 0)
            m_first = front;
        // Continuing with 170 entries appended: rows 120 to 149 stay, so 170 - (120 + 30) = 20 are
        // added.
        const int added = int(m_appended - (m_first + m_count));
        if (added > 0) {
            beginInsertRows({}, m_count, m_count + added - 1);
            m_count += added;
            endInsertRows();
        }
    }
    m_sinceAnnounced.restart();
    emit changesAnnounced();
}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : m_count;
}

const LogEntry* LogModel::entry(int row) const {
    const LogEntries& entries = m_manager.logEntries();
    // Turns the row into an entry number, then into a position in the live log. With m_first 100,
    // row 5 and a log that now starts at 110, this is -5: the entry has gone.
    const qint64 at = m_first + row - (m_appended - qint64(entries.size()));
    if (row < 0 || row >= m_count || at < 0 || at >= qint64(entries.size()))
        return nullptr;
    return &entries[size_t(at)];
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const LogEntry* e = entry(index.row());
    if (!e)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return e->message;
    case IdRole:
        return qulonglong(e->id);
    case TimestampRole:
        return e->timestamp;
    case TypeRole:
        return int(e->type);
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

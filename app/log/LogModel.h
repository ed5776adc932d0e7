#pragma once

#include "base/LogEntry.h"

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QTimer>

class SerialPortManager;

// The manager's log as a list model: one row per entry, oldest first. It stores no entries.
//
// A device can log tens of thousands of lines a second, and a view lays out its rows on every
// announcement, so the model does not pass each change on as it happens: it keeps the rows it
// has announced and, at most once a frame, announces the net change since then in one go (the
// rows dropped from the front, then the rows appended, or a reset after a clear). Rows that
// stay keep their place in the view. Until then the announced rows still map to their own
// entries; a row whose entry has already left the log gives nothing.
class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1, // LogEntry::id, as qulonglong
        TimestampRole,             // QDateTime, UTC
        TypeRole,                  // int(LogEntryType)
    };

    static constexpr int frameMilliseconds = 16;
    // How long a line after a quiet spell waits before it is shown. Half a frame goes unseen,
    // but it lets a press's reactions reach the server before the view lays out and paints,
    // and a press's answer line is usually shown together with its own.
    static constexpr int settleMilliseconds = 8;

    explicit LogModel(const SerialPortManager& manager, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // The entry of announced `row`; null when it has left the log since the last announcement.
    // Cheaper than going through data().
    const LogEntry* entry(int row) const;

    // Announces what changed since the last announcement now instead of at the next frame.
    void announceChanges();

    // Entries are numbered in the order they were appended, across clears; the announced rows
    // hold the numbers [firstNumber(), firstNumber() + rowCount()).
    qint64 firstNumber() const { return m_first; }

signals:
    // Before each announcement: `removedFromFront` rows are about to leave from the top, or, with
    // `reset`, all of them.
    void changesAboutToBeAnnounced(int removedFromFront, bool reset);
    // After each announcement, once views have taken the change in.
    void changesAnnounced();

private:
    void logChanged();

    const SerialPortManager& m_manager;
    // The log holds the numbers [m_appended - size, m_appended).
    qint64 m_appended = 0;
    qint64 m_first = 0;
    int m_count = 0;
    bool m_pending = false;
    bool m_cleared = false;
    QTimer m_frame;
    QElapsedTimer m_sinceAnnounced;
};

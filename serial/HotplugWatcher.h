#pragma once

#include <QObject>
#include <QString>

#include <memory>

// Tells the main thread that serial devices may have come or gone. Two sources: inotify on the
// /dev root (nodes created, removed, renamed, or their owner and mode set) and on its
// serial/by-id once that exists; and, where udevd runs, udev's monitor of the tty subsystem,
// which reports once udev has set a new node's group and mode. Neither says what changed: a
// signal is a hint to look again. sysfs is never watched, since it sends no inotify events.
//
// macOS has neither source (IOKit notifications are not used yet), so there the watcher
// watches nothing and the manager keeps to its 500 ms polling.
class HotplugWatcher : public QObject {
    Q_OBJECT
public:
    explicit HotplugWatcher(const QString& devRoot, QObject* parent = nullptr);
    ~HotplugWatcher() override;

    // True when at least one source works; without one, nothing will ever be signalled.
    bool isWatching() const;
    bool watchesDevRoot() const;
    bool watchesUdev() const;

signals:
    // Something changed; several changes close together may come as one signal.
    void devicesChanged();

private:
    struct Sources;
    std::unique_ptr<Sources> m_sources;
};

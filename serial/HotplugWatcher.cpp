#include "serial/HotplugWatcher.h"

#ifdef __linux__

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>

#include <array>
#include <cerrno>

#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Creation and removal of nodes and links, renames (udev replaces links by renaming), and
// attribute changes, which is how udev's chgrp and chmod of a new node show.
constexpr uint32_t watchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF;

} // namespace

struct HotplugWatcher::Sources {
    QByteArray devRoot;
    int inotifyFd = -1;
    int devWatch = -1;
    // Watched once they exist: /dev/serial only to see by-id appear in it.
    int serialWatch = -1;
    int byIdWatch = -1;
    std::unique_ptr<QSocketNotifier> inotifyNotifier;

    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    std::unique_ptr<QSocketNotifier> udevNotifier;

    ~Sources() {
        inotifyNotifier.reset();
        if (inotifyFd >= 0)
            ::close(inotifyFd);
        udevNotifier.reset();
        if (monitor)
            udev_monitor_unref(monitor);
        if (context)
            udev_unref(context);
    }

    void watchSubdirectories() {
        if (serialWatch < 0)
            serialWatch = ::inotify_add_watch(inotifyFd, (devRoot + "/serial").constData(),
                                              IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF);
        if (byIdWatch < 0)
            byIdWatch =
                ::inotify_add_watch(inotifyFd, (devRoot + "/serial/by-id").constData(), watchMask);
    }

    // Reads every pending event; what they say does not matter beyond "look again", except
    // that a watched directory may have gone or a subdirectory to watch may have come.
    void drainInotify() {
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t n = ::read(inotifyFd, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                if (event->mask & IN_IGNORED) {
                    if (event->wd == serialWatch)
                        serialWatch = -1;
                    if (event->wd == byIdWatch)
                        byIdWatch = -1;
                    if (event->wd == devWatch)
                        devWatch = -1;
                }
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        watchSubdirectories();
    }

    void drainUdev() {
        // The socket is non-blocking: null once nothing is left.
        while (udev_device* device = udev_monitor_receive_device(monitor))
            udev_device_unref(device);
    }
};

HotplugWatcher::HotplugWatcher(const QString& devRoot, QObject* parent)
    : QObject(parent), m_sources(std::make_unique<Sources>()) {
    Sources& s = *m_sources;
    s.devRoot = QFile::encodeName(devRoot);

    s.inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.inotifyFd >= 0) {
        s.devWatch = ::inotify_add_watch(s.inotifyFd, s.devRoot.constData(), watchMask);
        if (s.devWatch < 0) {
            ::close(s.inotifyFd);
            s.inotifyFd = -1;
        }
    }
    if (s.inotifyFd >= 0) {
        s.watchSubdirectories();
        s.inotifyNotifier = std::make_unique<QSocketNotifier>(s.inotifyFd, QSocketNotifier::Read);
        QObject::connect(s.inotifyNotifier.get(), &QSocketNotifier::activated, this, [this] {
            m_sources->drainInotify();
            emit devicesChanged();
        });
    }

    // Without udevd nobody sends on udev's netlink group, and the kernel's own uevents come
    // before udev has set the node's permissions, which inotify already covers.
    if (QFileInfo::exists(QStringLiteral("/run/udev/control"))) {
        s.context = udev_new();
        if (s.context)
            s.monitor = udev_monitor_new_from_netlink(s.context, "udev");
        if (s.monitor &&
            (udev_monitor_filter_add_match_subsystem_devtype(s.monitor, "tty", nullptr) < 0 ||
             udev_monitor_enable_receiving(s.monitor) < 0)) {
            udev_monitor_unref(s.monitor);
            s.monitor = nullptr;
        }
        if (s.monitor) {
            s.udevNotifier = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(s.monitor),
                                                               QSocketNotifier::Read);
            QObject::connect(s.udevNotifier.get(), &QSocketNotifier::activated, this, [this] {
                m_sources->drainUdev();
                emit devicesChanged();
            });
        }
    }
}

HotplugWatcher::~HotplugWatcher() = default;

bool HotplugWatcher::watchesDevRoot() const {
    return m_sources->inotifyFd >= 0;
}

bool HotplugWatcher::watchesUdev() const {
    return m_sources->monitor != nullptr;
}

#else // no inotify, no udev

struct HotplugWatcher::Sources {};

HotplugWatcher::HotplugWatcher(const QString&, QObject* parent) : QObject(parent) {}
HotplugWatcher::~HotplugWatcher() = default;

bool HotplugWatcher::watchesDevRoot() const {
    return false;
}

bool HotplugWatcher::watchesUdev() const {
    return false;
}

#endif

bool HotplugWatcher::isWatching() const {
    return watchesDevRoot() || watchesUdev();
}

#pragma once

#include "serial/PortDiscovery.h"

#include <QList>
#include <QString>
#include <QStringList>

// Which port is chosen, as the ports come and go: the user's choice stays while it is listed (a
// path typed that is not listed stays for good), and a choice made by default gives way to a
// better one as soon as it is listed: the preferred box (the one remembered from last time),
// else the first USB adapter, else the first port. A plain value; the manager announces what
// changes.
class PortChoice {
public:
    const QList<PortInfo>& ports() const { return m_ports; }
    const QStringList& paths() const { return m_paths; }
    const QString& selected() const { return m_selected; }
    bool isListed(const QString& path) const { return m_paths.contains(path); }

    // The box to choose by default: by `identity` when it is not empty (wherever it is plugged
    // in), else by `path`.
    void setPreferredBox(const QString& identity, const QString& path);

    struct Changes {
        bool paths = false; // paths() changed
        bool ports = false; // ports() changed (also when another device has taken a path)
    };
    // The ports listed now, sorted by path.
    Changes setPorts(QList<PortInfo> ports);
    // The user's choice (`automatic` false) or a default's; whether selected() changed.
    bool choose(const QString& port, bool automatic);
    // Chooses the default when the selection is gone, or when the selection was such a default
    // and a better one has come; whether selected() changed.
    bool chooseDefault();
    // The selection is the user's from now on (it was connected to), even if a default made it.
    void keepSelection() { m_selectionIsAutomatic = false; }

    // PortInfo::identity of the listed port at `path`; empty when it has none or is not listed.
    QString listedIdentity(const QString& path) const;

private:
    // 2 for the preferred box, 1 for a USB adapter, 0 for any other port, -1 when not listed.
    int preference(const QString& path) const;

    QList<PortInfo> m_ports;
    QStringList m_paths;
    QString m_selected;
    QString m_preferredIdentity;
    QString m_preferredPath;
    // The selection was made by default, not by the user or a connection; only such a selection
    // is ever replaced by a refresh.
    bool m_selectionIsAutomatic = true;
    // The user chose a path that the discovery did not list; refreshes never replace it.
    bool m_selectionIsUnlisted = false;
};

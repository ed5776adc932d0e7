#include "manager/PortChoice.h"

void PortChoice::setPreferredBox(const QString& identity, const QString& path) {
    m_preferredIdentity = identity;
    m_preferredPath = path;
}

PortChoice::Changes PortChoice::setPorts(QList<PortInfo> ports) {
    Changes changes;
    if (ports == m_ports)
        return changes;
    m_ports = std::move(ports);
    changes.ports = true;
    QStringList paths = discovery::pathsOf(m_ports);
    if (paths != m_paths) {
        m_paths = std::move(paths);
        changes.paths = true;
    }
    return changes;
}

bool PortChoice::choose(const QString& port, bool automatic) {
    m_selectionIsAutomatic = automatic;
    m_selectionIsUnlisted = !automatic && !port.isEmpty() && !m_paths.contains(port);
    if (m_selected == port)
        return false;
    m_selected = port;
    return true;
}

int PortChoice::preference(const QString& path) const {
    for (const PortInfo& info : m_ports) {
        if (info.path != path)
            continue;
        const bool preferred = m_preferredIdentity.isEmpty()
                                   ? !m_preferredPath.isEmpty() && path == m_preferredPath
                                   : info.identity == m_preferredIdentity;
        return preferred ? 2 : info.isUsb ? 1 : 0;
    }
    return -1;
}

bool PortChoice::chooseDefault() {
    // A path chosen that the discovery did not list (typed, or given with --port) stays, so that
    // Connect never opens a port that was not chosen. Any other choice stays while it is listed;
    // a default gives way only to a better one.
    if (m_selectionIsUnlisted)
        return false;
    QString best;
    int bestPreference = -1;
    for (const PortInfo& info : m_ports) {
        const int p = preference(info.path);
        if (p > bestPreference) {
            best = info.path;
            bestPreference = p;
        }
    }
    const int current = preference(m_selected);
    if (current < 0 || (m_selectionIsAutomatic && bestPreference > current))
        return choose(best, true);
    return false;
}

QString PortChoice::listedIdentity(const QString& path) const {
    for (const PortInfo& info : m_ports) {
        if (info.path == path)
            return info.identity;
    }
    return {};
}

#include "serial/PortDiscovery.h"

#include "manager/SerialPortManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <algorithm>
#include <vector>

namespace discovery {

namespace {

// QString's own order compares UTF-16 code units, which puts characters above U+FFFF before
// those in U+E000..U+FFFF; UCS-4 keys give true code-point order.
struct SortItem {
    QList<uint> key;
    QString path;
};

QString readSysfsFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

QString devName(const QString& uevent) {
    const QStringList lines = uevent.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("DEVNAME=")))
            return line.mid(8).trimmed();
    }
    return {};
}

} // namespace

QStringList selectSerialPorts(const QStringList& candidates, QStringView requiredPart) {
    std::vector<SortItem> items;
    items.reserve(candidates.size());
    for (const QString& path : candidates) {
        if (path.contains(requiredPart, Qt::CaseSensitive))
            items.push_back({path.normalized(QString::NormalizationForm_C).toUcs4(), path});
    }
    std::stable_sort(items.begin(), items.end(), [](const SortItem& a, const SortItem& b) {
        return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
    });

    QStringList result;
    result.reserve(qsizetype(items.size()));
    for (SortItem& item : items)
        result.append(std::move(item.path));
    return result;
}

QStringList sysfsSerialPortCandidates(const QString& sysfsRoot) {
    QStringList result;
    const QDir root(sysfsRoot);
    // The entries themselves are symbolic links to directories; Dirs includes those.
    const QStringList names = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        const QString entry = root.filePath(name);
        // Pseudo-terminals and virtual consoles have no device behind them.
        if (!QFileInfo::exists(entry + QLatin1String("/device")))
            continue;
        // A legacy 8250 slot without a UART reports type 0; opening it would only fail.
        if (readSysfsFile(entry + QLatin1String("/type")).trimmed() == QLatin1String("0"))
            continue;
        const QString node = devName(readSysfsFile(entry + QLatin1String("/uevent")));
        result.append(QLatin1String("/dev/") + (node.isEmpty() ? name : node));
    }
    return result;
}

QStringList platformSerialPortCandidates() {
#ifdef __APPLE__
    return ioKitSerialPortCandidates();
#else
    return sysfsSerialPortCandidates();
#endif
}

} // namespace discovery

QStringList SerialPortManager::enumerateSerialPorts() {
    return discovery::selectSerialPorts(discovery::platformSerialPortCandidates(),
                                        discovery::platformPathFilter);
}

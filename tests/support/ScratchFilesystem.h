#pragma once

#include <QString>
#include <QTemporaryDir>

// A filesystem of its own for a test, mounted on a temporary folder: a tmpfs of a few kilobytes,
// to fill up, or a small ext2 on a loop device, which can be frozen (FIFREEZE) so that every
// write to it blocks until it is thawed, as on a disk or a network folder that stopped
// answering. Needs root (and, for ext2, mkfs.ext2 and a loop device); where it cannot be made,
// why() says why, for the test to skip with.
class ScratchFilesystem {
public:
    enum class Kind { tmpfs, ext2 };

    ScratchFilesystem(Kind kind, qint64 bytes);
    // Thawed and unmounted, whatever happened.
    ~ScratchFilesystem();
    ScratchFilesystem(const ScratchFilesystem&) = delete;
    ScratchFilesystem& operator=(const ScratchFilesystem&) = delete;

    bool isMounted() const { return m_mounted; }
    const QString& why() const { return m_why; }
    // Where it is mounted.
    QString path() const { return m_dir.filePath(QStringLiteral("mnt")); }

    // Every write to it blocks from now until thaw().
    bool freeze();
    bool thaw();

private:
    QString log() const { return m_dir.filePath(QStringLiteral("log")); }

    QTemporaryDir m_dir;
    bool m_mounted = false;
    bool m_frozen = false;
    QString m_why;
};

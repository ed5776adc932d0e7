#include "manager/SettingsFile.h"

#include "base/OutsideText.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}

QString kindOfFile(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("a special file");
}

QString userName(uid_t uid) {
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return QStringLiteral("user %1").arg(uid);
    return plainText(QString::fromLocal8Bit(found->pw_name));
}

// Takes group and others' rights off `path` when it is a folder (`folder`) or a regular file of
// this user's and not a link. Through a descriptor, so that what is changed is what was looked
// at.
void takeOthersRights(const QString& path, bool folder) {
    struct stat seen {};
    if (::lstat(native(path).constData(), &seen) != 0 ||
        (folder ? !S_ISDIR(seen.st_mode) : !S_ISREG(seen.st_mode)) || seen.st_uid != ::geteuid() ||
        (seen.st_mode & 077) == 0)
        return;
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                                                        (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino)
        ::fchmod(fd, opened.st_mode & 07700);
    ::close(fd);
}

// Whether someone other than this user (and root) may put another file in place of one in
// this folder: one it belongs to, or one it may write that is not sticky.
bool othersMayChange(const struct stat& folder) {
    if (folder.st_uid != ::geteuid() && folder.st_uid != 0)
        return true;
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) && !(folder.st_mode & S_ISVTX);
}

} // namespace

namespace settingsfile {

QString unusableReason(const QString& path) {
    // stat() follows a link as the opening would. QSettings would open a FIFO for reading,
    // which waits for a writer for ever, and write over whatever is there; a file of another
    // user's would say where this user's presses go, and a save would put this user's in its
    // place.
    struct stat status {};
    if (::stat(native(path).constData(), &status) != 0)
        return {};
    if (!S_ISREG(status.st_mode))
        return QStringLiteral("is ") + kindOfFile(status.st_mode) +
               QStringLiteral(", not a regular file");
    if (status.st_uid != ::geteuid())
        return QStringLiteral("belongs to ") + userName(status.st_uid) +
               QStringLiteral(", not to you");
    return {};
}

void keepPrivate(const QString& path) {
    takeOthersRights(QFileInfo(path).absolutePath(), true);
    const QString real = QFileInfo(path).canonicalFilePath();
    if (!real.isEmpty())
        takeOthersRights(real, false);
}

void makeFolder(const QString& path) {
    const QString folder = QFileInfo(path).absolutePath();
    QStringList missing;
    struct stat status {};
    for (QString at = folder; ::lstat(native(at).constData(), &status) != 0;) {
        if (errno != ENOENT)
            break;
        missing.prepend(at);
        const QString above = QFileInfo(at).path();
        if (above == at)
            break;
        at = above;
    }
    // As the base directory rules want of a configuration home that is missing, and of ours.
    for (const QString& at : missing)
        if (::mkdir(native(at).constData(), 0700) != 0 && errno != EEXIST)
            return;
    keepPrivate(path);
}

QString saveTarget(const QString& path, QString* why) {
    QString target = path;
    struct stat status {};
    if (::lstat(native(path).constData(), &status) == 0 && S_ISLNK(status.st_mode)) {
        // Written where it leads, so that the link stays; a link that leads nowhere is no
        // say-so to make a file wherever that is.
        target = QFileInfo(path).canonicalFilePath();
        if (target.isEmpty()) {
            *why = QStringLiteral("it is a link to %1, where there is no file")
                       .arg(plainText(QFileInfo(path).symLinkTarget()));
            return {};
        }
    }
    const QString folder = QFileInfo(target).absolutePath();
    if (::stat(native(folder).constData(), &status) == 0 && S_ISDIR(status.st_mode) &&
        othersMayChange(status)) {
        *why = target == path ? QStringLiteral("its folder %1 may be changed by other users")
                                    .arg(plainText(folder))
                              : QStringLiteral("it leads to %1, in a folder other users may change")
                                    .arg(plainText(target));
        return {};
    }
    return target;
}

void createPrivate(const QString& target) {
    const int fd = ::open(native(target).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

} // namespace settingsfile

/*
 * Opens a folder and files in it by descriptor, or refuses with a reason in words. openOwnFolder
 * walks the path one part at a time, opening each from the descriptor of the part before;
 * openOwnFile starts from the folder descriptor its caller passes. Both check the owner with fstat
 * on what they opened, so a name swapped afterwards changes nothing. On success the caller owns
 * the descriptor and must close it.
 */
#include "manager/PrivateFiles.h"

#include "base/SystemError.h"

#include <QDir>
#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privatefiles {

namespace {

bool isLink(int folderFd, const QByteArray& name) {
    struct stat st {};
    return ::fstatat(folderFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode);
}

// Closes fd, so it must not be used afterwards. The reason is built as an argument, so errno
// becomes text before close can change it.
Opened refused(int fd, QString why) {
    if (fd >= 0)
        ::close(fd);
    return {-1, std::move(why)};
}

} // namespace

Opened openOwnFolder(const QString& path) {
    const QByteArray clean = QFile::encodeName(QDir::cleanPath(path));
    int fd = ::open(clean.startsWith('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return refused(-1, systemErrorText(errno));
    QList<QByteArray> parts = clean.split('/');
    parts.removeAll(QByteArray());
    parts.removeAll(QByteArray("."));
    // "/" and "." leave no parts.
    if (parts.isEmpty()) {
        ::close(fd);
        return refused(-1, QStringLiteral("it is not a folder of its own"));
    }
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i == parts.size() - 1;
        const QByteArray& part = parts[i];
        // The folders above may be links; the record's own folder is opened as itself.
        const int flags = O_DIRECTORY | O_CLOEXEC | (last ? O_RDONLY | O_NOFOLLOW : O_PATH);
        int next = ::openat(fd, part.constData(), flags);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means the folder was made by someone else since the failed open; it is opened
            // like one made here.
            if (::mkdirat(fd, part.constData(), 0700) != 0 && errno != EEXIST)
                return refused(fd, systemErrorText(errno));
            // O_NOFOLLOW now holds for the folders above too: a link put where nothing was a
            // moment ago is refused.
            next = ::openat(fd, part.constData(), flags | O_NOFOLLOW);
        }
        if (next < 0) {
            // Saved because isLink may change errno. With O_DIRECTORY a refused link can give
            // ENOTDIR, as a plain file does, so isLink tells the two apart.
            const int error = errno;
            if ((error == ELOOP || error == ENOTDIR) && isLink(fd, part))
                return refused(fd, last ? QStringLiteral("the folder is a symbolic link")
                                        : systemErrorText(error));
            return refused(fd, systemErrorText(error));
        }
        ::close(fd);
        fd = next;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return refused(fd, systemErrorText(errno));
    if (st.st_uid != ::geteuid())
        return refused(fd, QStringLiteral("the folder belongs to another user"));
    // Made by an older version, or by hand: only the user may enter it.
    if ((st.st_mode & 077) != 0)
        ::fchmod(fd, 0700);
    return {fd, {}};
}

Opened openOwnFile(int folderFd, const QString& name, int flags) {
    const QByteArray bytes = QFile::encodeName(name);
    // Not held up by a FIFO or a device put in its place: it is looked at before anything is
    // read or written.
    const int fd =
        ::openat(folderFd, bytes.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        return refused(-1, error == ELOOP ? QStringLiteral("it is a symbolic link")
                                          : systemErrorText(error));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return refused(fd, systemErrorText(errno));
    if (!S_ISREG(st.st_mode))
        return refused(fd, QStringLiteral("it is not a regular file"));
    if (st.st_uid != ::geteuid())
        return refused(fd, QStringLiteral("it belongs to another user"));
    // A count of 0, a file deleted since it was opened, is refused here too.
    if (st.st_nlink != 1)
        return refused(fd, QStringLiteral("it has another name as well (a hard link)"));
    if ((st.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return {fd, {}};
}

} // namespace privatefiles

/*
 * Makes a small filesystem on a temporary folder by running the system's mount tools as root, and
 * freezes or thaws it by ioctl. The constructor stops at the first step that fails and leaves the
 * reason in m_why; an empty m_why at its end is what sets m_mounted. Freezing depends on m_mounted
 * and thawing on m_frozen, and the destructor thaws before it unmounts.
 */
#include "support/ScratchFilesystem.h"

#include "support/ChildProcess.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `program` with `arguments`, its output into `log`; empty when it worked, else what it
// said. Started with a plain fork (childprocess::spawn), not QProcess, whose child shares the
// parent's memory until it runs the program: ThreadSanitizer then takes the parent for a
// forked child and stops it at its next new thread.
QString run(const QString& program, const QStringList& arguments, const QString& log) {
    // Only these folders are searched, so the result does not depend on PATH, which may lack the
    // sbin ones.
    const QString found =
        QStandardPaths::findExecutable(program, {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
    if (found.isEmpty())
        return program + QStringLiteral(" is not installed");
    std::vector<std::string> args{found.toStdString()};
    for (const QString& argument : arguments)
        args.push_back(argument.toStdString());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    const int out =
        ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = childprocess::spawn(args, env, out, out);
    if (out >= 0)
        ::close(out);
    int status = 0;
    // The pid is tested first, since waitpid() with -1 would wait for any child of this process.
    // The wait has no time limit.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return program + QStringLiteral(" could not be run");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    // A tool that failed without a word still gives a reason, such as "mount: failed", so the
    // result is never mistaken for success.
    QFile said(log);
    const QString text = said.open(QIODevice::ReadOnly)
                             ? QString::fromLocal8Bit(said.readAll()).trimmed()
                             : QString();
    return program + QStringLiteral(": ") + (text.isEmpty() ? QStringLiteral("failed") : text);
}

// The request goes through a descriptor of a folder but acts on the whole filesystem that holds
// it.
bool freezeIoctl(const QString& path, unsigned long request) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::ioctl(fd, request, 0) == 0;
    ::close(fd);
    return done;
}

} // namespace

ScratchFilesystem::ScratchFilesystem(Kind kind, qint64 bytes) {
    if (::geteuid() != 0) {
        m_why = QStringLiteral("mounting a filesystem needs root");
        return;
    }
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkdir(QStringLiteral("mnt"))) {
        m_why = QStringLiteral("no temporary folder");
        return;
    }
    if (kind == Kind::tmpfs) {
        const QString size = QStringLiteral("size=%1,mode=0755").arg(bytes);
        m_why = run(QStringLiteral("mount"), {"-t", "tmpfs", "-o", size, "tmpfs", path()}, log());
    } else {
        const QString image = m_dir.filePath(QStringLiteral("ext2.img"));
        QFile file(image);
        // The file's length sets the filesystem's size, as mkfs.ext2 is given none. Its own tables
        // take a share of `bytes`, so less than that is left for files.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(bytes)) {
            m_why = QStringLiteral("no room for the image");
            return;
        }
        file.close();
        m_why = run(QStringLiteral("mkfs.ext2"), {"-q", "-F", image}, log());
        if (m_why.isEmpty())
            m_why = run(QStringLiteral("mount"), {"-o", "loop", image, path()}, log());
    }
    m_mounted = m_why.isEmpty();
}

ScratchFilesystem::~ScratchFilesystem() {
    if (m_frozen)
        thaw();
    // With -l the mount is detached even while a file on it is still open, where a plain umount
    // would fail as busy. It happens before m_dir, a member, is destroyed and removes the folder.
    if (m_mounted)
        run(QStringLiteral("umount"), {"-l", path()}, log());
}

bool ScratchFilesystem::freeze() {
    // Without a mount the ioctl must not run: path() would then lie on the filesystem that holds
    // the temporary folder, and that one would freeze.
    m_frozen = m_mounted && freezeIoctl(path(), FIFREEZE);
    return m_frozen;
}

bool ScratchFilesystem::thaw() {
    if (!m_frozen)
        return false;
    // If the request fails the flag stays set, so a later thaw() or the destructor tries again.
    m_frozen = !freezeIoctl(path(), FITHAW);
    return !m_frozen;
}

#pragma once

#include <QString>

// Files of the user's own, which no other user can read or steer: a folder that is the user's
// and no link, a file in it that is the user's, a regular file with no other name, reached
// through the folder's descriptor and never through a symbolic link, so that nobody who can
// write a folder on the way can make the program write into another file.
namespace privatefiles {

struct Opened {
    int fd = -1;
    QString why; // why it was refused, when fd is -1
};

// The folder at `path`, with what is missing on the way made as folders only the user can
// enter (0700). The folder itself must be the user's and not a symbolic link (the folders above
// it may be links, the user's own layout); it is made private (0700) if it is not. Open for
// reading, to reach files through it.
Opened openOwnFolder(const QString& path);

// The file `name` in the folder `folderFd`, with open()'s `flags` (O_CREAT makes it 0600): never
// through a symbolic link, and only a regular file of the user's with no other name (a hard
// link elsewhere would be written too); it is made private (0600) if it is not.
Opened openOwnFile(int folderFd, const QString& name, int flags);

} // namespace privatefiles

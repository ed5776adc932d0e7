#pragma once

#include <QString>

// The settings file on disk, kept private and never a way to write over what is not this
// user's: the folder 0700, the file 0600, and a save that replaces only a regular file of this
// user's, in a folder that no other user may change (a save writes a new file and renames it
// over the old one).
namespace settingsfile {

// Why the file at `path` (through a link, the file it leads to) is not to be read or written as
// this user's settings, as "is a FIFO, not a regular file" or "belongs to nobody, not to you";
// empty when it may be, or when there is nothing there.
QString unusableReason(const QString& path);

// Takes away what others may do with the folder that holds `path`, when it is this user's own
// folder and not a link, and with the file, when it is a regular file of this user's (through a
// link too): 0700 and 0600 at most. Nothing else is changed.
void keepPrivate(const QString& path);

// Makes the folder that holds `path` 0700 where it is missing, and any missing folder above it
// 0700 too, then keeps it private as keepPrivate() does. Folders that were there are left as
// they are. What fails is left for the save to find and tell.
void makeFolder(const QString& path);

// Where a save of the settings at `path` writes: `path` itself, or the file a link there leads
// to. Empty, with why in `why` (the part after "Cannot save the settings to PATH: "), when it
// must not be written: a link that leads to nothing, a file in a folder that other users may
// change. Call after unusableReason() has found nothing against it.
QString saveTarget(const QString& path, QString* why);

// Makes an empty file at `target` for the save to write over, 0600, when there is none, so that
// the file the save puts there takes its mode; never through a link.
void createPrivate(const QString& target);

} // namespace settingsfile

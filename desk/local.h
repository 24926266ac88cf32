// Where a volume's files are on this machine: a drive's local root comes from the settings (its
// Mounts entry, or its Drives entry when that is a directory).
#pragma once

#include <QChar>
#include <QString>
#include <optional>

namespace local {

// The local path of a volume path such as "C:\Users\a b\x.txt", below the drive's local root.
// nullopt when the drive has no local root (an image or a device that is not mounted), and for
// a path that is not a drive path or holds an empty, "." or ".." name (it could leave the root).
std::optional<QString> path(const QString& volumepath);
// The drive path of a local path ("C:\Users\a b" for <C:'s root>/Users/a b): the drive whose
// local root holds it, the first by letter. nullopt when it lies under none.
std::optional<QString> volumepath(const QString& localpath);
// Whether a "Look in" entry names the drive path folder: the same drive and the same names, A-Z
// case ignored, a trailing backslash or not ("C:\Users\bob" is not "C:\Users\bobby"). A drive
// entry ("C:\ <TAB>free space") stands for its root.
bool samefolder(const QString& entry, const QString& folder);
// The folder of a local path: everything up to the last '/' ("/" for a file at the top), or the
// path itself when it has none.
QString folder(const QString& localpath);
// Free space of drive letter's volume in percent of its size, from its local root; nullopt
// when it has none or the file system does not say.
std::optional<double> freepercent(QChar letter);

}  // namespace local

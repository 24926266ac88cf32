#include "desk/local.h"

#include <sys/statvfs.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "platform/config.h"
#include "platform/registry.h"

namespace local {
namespace {

// The local root of a drive letter (A...Z, either case), without a trailing '/' unless it is
// "/" itself.
std::optional<QString> root(QChar letter) {
  const char16_t c = letter.toUpper().unicode();
  if (c < u'A' || c > u'Z') return std::nullopt;
  const char name[3] = {char(c), ':', 0};
  const auto hklm = registry::hive::localmachine;
  QString dir;
  if (auto m = registry::getstring(hklm, config::mountskey, name); m && !m->empty()) {
    dir = QString::fromStdString(*m);
  } else if (auto d = registry::getstring(hklm, config::driveskey, name); d && !d->empty()) {
    dir = QString::fromStdString(*d);
    // An image or a device is read raw; only a directory has files to hand to the desktop.
    if (!QFileInfo(dir).isDir()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // A relative root would depend on the client's working directory.
  if (!dir.startsWith(u'/')) return std::nullopt;
  while (dir.size() > 1 && dir.endsWith(u'/')) dir.chop(1);
  return dir;
}

}  // namespace

std::optional<QString> path(const QString& volumepath) {
  if (volumepath.size() < 2 || volumepath[1] != u':') return std::nullopt;
  if (volumepath.size() > 2 && volumepath[2] != u'\\') return std::nullopt;
  QString rest = volumepath.mid(3);
  rest.replace(u'\\', u'/');
  if (rest.endsWith(u'/')) rest.chop(1);  // "C:\Users\" is the folder itself
  QStringList names;
  if (!rest.isEmpty()) names = rest.split(u'/');
  for (const QString& n : names)
    if (n.isEmpty() || n == u"." || n == u".." || n.contains(QChar(0))) return std::nullopt;
  auto dir = root(volumepath[0]);
  if (!dir) return std::nullopt;
  if (names.isEmpty()) return dir;
  return (*dir == u"/" ? QString() : *dir) + u'/' + names.join(u'/');
}

std::optional<QString> volumepath(const QString& localpath) {
  const QString clean = QDir::cleanPath(localpath);
  for (char16_t c = u'A'; c <= u'Z'; ++c) {
    const std::optional<QString> r = root(QChar(c));
    if (!r) continue;
    QString rest;
    if (*r == "/")
      rest = clean.mid(1);
    else if (clean.startsWith(*r + "/"))
      rest = clean.mid(r->size() + 1);
    else if (clean != *r)
      continue;
    return QString(QChar(c)) + ":\\" + rest.replace('/', '\\');
  }
  return std::nullopt;
}

bool samefolder(const QString& entry, const QString& folder) {
  auto bare = [](QString p) {
    if (p.contains(u'\t')) p.truncate(p.indexOf(u' '));
    while (p.size() > 2 && p.endsWith(u'\\')) p.chop(1);
    return p;
  };
  const QString a = bare(entry), b = bare(folder);
  if (a.size() != b.size()) return false;
  auto fold = [](QChar c) {
    const char16_t u = c.unicode();
    return u >= u'A' && u <= u'Z' ? char16_t(u + (u'a' - u'A')) : u;
  };
  for (qsizetype i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

QString folder(const QString& localpath) {
  const qsizetype slash = localpath.lastIndexOf(u'/');
  if (slash < 0) return localpath;
  if (slash == 0) return QStringLiteral("/");
  return localpath.left(slash);
}

std::optional<double> freepercent(QChar letter) {
  auto dir = root(letter);
  if (!dir) return std::nullopt;
  struct statvfs st;
  if (statvfs(QFile::encodeName(*dir).constData(), &st) != 0) return std::nullopt;
  if (st.f_blocks == 0) return std::nullopt;
  // Blocks free to the user, as df shows them; both counts are in f_frsize units.
  return double(st.f_bavail) * 100.0 / double(st.f_blocks);
}

}  // namespace local

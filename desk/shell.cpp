#include "desk/shell.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include "desk/local.h"

namespace shell {
namespace {

// A file manager that is started by the call (D-Bus activation) needs a moment; one that does
// not answer within this is taken as absent, and the folder is opened instead.
constexpr int showtimeout = 5000;

bool showitems(const QString& localpath) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.FileManager1"),
      QStringLiteral("/org/freedesktop/FileManager1"),
      QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << QStringList{QUrl::fromLocalFile(localpath).toString(QUrl::FullyEncoded)} << QString();
  // Called even when nobody owns the name: the bus may start a file manager for it.
  return bus.call(call, QDBus::Block, showtimeout).type() == QDBusMessage::ReplyMessage;
}

}  // namespace

bool open(const QString& localpath) {
  if (localpath.isEmpty()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(localpath));
}

bool showinfolder(const QString& localpath) {
  if (localpath.isEmpty()) return false;
  if (showitems(localpath)) return true;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(local::folder(localpath)));
}

bool terminal(const QString& folder) {
  if (folder.isEmpty()) return false;
  return QProcess::startDetached(QStringLiteral("x-terminal-emulator"), {}, folder);
}

bool help(const QString& page) {
  if (!QFileInfo(page).isFile()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}

}  // namespace shell

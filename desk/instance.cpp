#include "desk/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace desk {

namespace {
const char lockname[] = "nvdeskmx";
}

instance::instance(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {
  if (folder_.isEmpty())
    folder_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

instance::~instance() {
  server_.reset();
  if (lock_ >= 0) close(lock_);
}

bool instance::claim() {
  QDir().mkpath(folder_);
  const QString path = folder_ + "/" + lockname;
  const QString socket = path + ".socket";
  lock_ =
      open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock that cannot be made at all does not keep the client from running.
  if (lock_ < 0) return true;
  if (flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    close(lock_);
    lock_ = -1;
    QLocalSocket s;
    s.connectToServer(socket);
    if (s.waitForConnected(2000)) {
      s.write("raise\n");
      s.waitForBytesWritten(2000);
      s.disconnectFromServer();
    }
    return false;
  }
  // The lock is ours, so a socket left there belongs to a client that is gone.
  QLocalServer::removeServer(socket);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (server_->listen(socket)) {
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
      while (QLocalSocket* c = server_->nextPendingConnection()) {
        connect(c, &QLocalSocket::readyRead, this, [this, c] {
          if (c->readAll().startsWith("raise")) emit raise();
          c->deleteLater();
        });
        connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
      }
    });
  }
  return true;
}

}  // namespace desk

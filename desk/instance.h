// One client per user: a lock file "nvdeskmx" in the user's runtime folder, and a local
// socket beside it through which a second start asks the first to raise its window.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace desk {

class instance : public QObject {
  Q_OBJECT
 public:
  // folder: where the lock lives ("" for the user's runtime folder, $XDG_RUNTIME_DIR).
  explicit instance(QString folder = {}, QObject* parent = nullptr);
  ~instance() override;

  // True when this process is the first: it holds the lock and listens for later starts.
  // False when another holds it; that one has then been asked to raise its window.
  bool claim();

 signals:
  // A later start asked for the window.
  void raise();

 private:
  QString folder_;
  int lock_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace desk

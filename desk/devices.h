// Block devices coming and going (a disk plugged in, a medium changed), for the drive list.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <memory>

struct udev;
struct udev_monitor;

class devicewatch : public QObject {
  Q_OBJECT

 public:
  explicit devicewatch(QObject* parent = nullptr);
  ~devicewatch() override;
  // False when no udev monitor could be made (no netlink socket, say, in a container): then the
  // watch never reports.
  bool active() const { return notifier_ != nullptr; }

 signals:
  // Once per burst of events: a disk brings its partitions along, and each one would otherwise
  // start a drive resynchronisation of its own.
  void changed();

 private:
  void drain();

  struct udevfree {
    void operator()(udev* u) const;
    void operator()(udev_monitor* m) const;
  };
  std::unique_ptr<udev, udevfree> udev_;
  std::unique_ptr<udev_monitor, udevfree> monitor_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer burst_;
};

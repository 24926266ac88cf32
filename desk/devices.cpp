#include "desk/devices.h"

#include <libudev.h>

#include <cstring>

void devicewatch::udevfree::operator()(udev* u) const {
  udev_unref(u);
}
void devicewatch::udevfree::operator()(udev_monitor* m) const {
  udev_monitor_unref(m);
}

devicewatch::devicewatch(QObject* parent) : QObject(parent) {
  // A burst (a disk and its partitions, a medium's change events) settles within this.
  burst_.setSingleShot(true);
  burst_.setInterval(300);
  connect(&burst_, &QTimer::timeout, this, &devicewatch::changed);

  udev_.reset(udev_new());
  if (!udev_) return;
  // "udev": events after udevd has processed them, so the device nodes and links exist.
  monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
  if (!monitor_) return;
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "block", nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_.get()) < 0)
    return;
  const int fd = udev_monitor_get_fd(monitor_.get());
  if (fd < 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &devicewatch::drain);
}

// Members go in reverse order: the notifier before the monitor whose socket it watches.
devicewatch::~devicewatch() = default;

void devicewatch::drain() {
  // The monitor's socket does not block: read every event queued, so the notifier fires anew
  // only for new ones.
  while (udev_device* dev = udev_monitor_receive_device(monitor_.get())) {
    const char* action = udev_device_get_action(dev);
    if (action && (!std::strcmp(action, "add") || !std::strcmp(action, "remove") ||
                   !std::strcmp(action, "change")))
      if (!burst_.isActive()) burst_.start();
    udev_device_unref(dev);
  }
}

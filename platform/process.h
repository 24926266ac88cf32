// Process-level services: the single-instance lock, the service manager's notifications and
// the delivery of stop signals.
#pragma once

#include <csignal>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "platform/file.h"

namespace platform {

// A named lock held for the life of the object, as a flock on a file: "Global\name" lives in
// the service's runtime folder, "Local\name" in $XDG_RUNTIME_DIR (or /tmp), as file "name".
class namedlock {
 public:
  enum result { acquired, taken, failed };
  // Creates the folder if needed and tries to take the lock without waiting.
  result acquire(const std::string& name, const std::string& globaldir);
  // Ends the ownership (closing the descriptor releases the flock).
  void release() { file_.reset(); }
  bool held() const { return file_.valid(); }

 private:
  fd file_;
};

// True when started by systemd with a notification socket.
bool managedservice();
// Sends one notification ("READY=1", "STOPPING=1", "STATUS=..."); false if none could be sent.
bool notify(const std::string& state);

// Delivers the given signals to a handler on a thread of its own (through a signalfd), so the
// handler may take locks. block() must run on the main thread before any other thread starts,
// so that every thread inherits the blocked mask.
class signalwatch {
 public:
  static void block(std::initializer_list<int> signals);
  // Starts the watching thread. The handler gets the signal number.
  bool start(std::initializer_list<int> signals, std::function<void(int)> handler);
  void stop();
  ~signalwatch() { stop(); }

 private:
  fd signals_;
  fd wake_;  // eventfd that ends the thread
  std::thread thread_;
};

// Creates a folder and its parents (mode 0755). Returns 0 or errno.
int makedirs(const std::string& path);

}  // namespace platform

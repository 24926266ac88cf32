/*
 * Creates folder paths, takes named locks through flock and passes blocked signals to a handler
 * thread. A lock lasts as long as its descriptor, which acquire stores only once flock has
 * succeeded. For signals, block comes first, start then has one thread poll a signalfd and an
 * eventfd, and stop writes to the eventfd and joins.
 */
#include "platform/process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/thread.h"

namespace platform {

// Tries each parent before the whole path: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
// root slash, and a name that already exists is no error.
int makedirs(const std::string& path) {
  for (size_t p = 1; p <= path.size(); ++p) {
    if (p == path.size() || path[p] == '/') {
      std::string part = path.substr(0, p);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
  }
  return 0;
}

namedlock::result namedlock::acquire(const std::string& name, const std::string& globaldir) {
  std::string dir, base;
  if (name.rfind("Global\\", 0) == 0) {
    dir = globaldir;
    base = name.substr(7);
  } else if (name.rfind("Local\\", 0) == 0) {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    dir = xdg && *xdg ? xdg : "/tmp";
    base = name.substr(6);
  } else {
    dir = globaldir;
    base = name;
  }
  if (base.empty() || base.find('/') != std::string::npos) return failed;
  if (makedirs(dir) != 0) return failed;
  std::string path = dir + "/" + base;
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (f < 0) return failed;
  fd file(f);
  // EWOULDBLOCK means that another holder has the lock, which callers can so tell from a real
  // error.
  if (flock(f, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? taken : failed;
  file_ = std::move(file);
  return acquired;
}

void signalwatch::block(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool signalwatch::start(std::initializer_list<int> signals, std::function<void(int)> handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  signals_.reset(signalfd(-1, &set, SFD_CLOEXEC));
  wake_.reset(eventfd(0, EFD_CLOEXEC));
  if (!signals_.valid() || !wake_.valid()) return false;
  try {
    thread_ = platform::startthread("signalwatch", [this, handler = std::move(handler)] {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      while (true) {
        if (poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Looked at before the signals, so a stop wins over a signal that is ready at the same
        // time.
        if (fds[1].revents) return;
        signalfd_siginfo info;
        if (::read(signals_.get(), &info, sizeof info) == sizeof info) handler(int(info.ssi_signo));
      }
    });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
  return true;
}

void signalwatch::stop() {
  // Covers a watch that never started and the destructor's call after an explicit stop.
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) != sizeof one) return;
  thread_.join();
}

}  // namespace platform

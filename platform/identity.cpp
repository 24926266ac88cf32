#include "platform/identity.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// glibc's setgroups() changes every thread of the process; the system call itself changes
// only the calling one, which is what acting for one caller needs.
int threadsetgroups(const std::vector<gid_t>& groups) {
  return int(syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data()));
}

// setfsuid reports the previous value whatever happens; calling it again with an impossible
// id (-1) reads the current one, which tells whether the change took.
bool setfsuidchecked(uid_t uid) {
  setfsuid(uid);
  return uid_t(setfsuid(uid_t(-1))) == uid;
}

bool setfsgidchecked(gid_t gid) {
  setfsgid(gid);
  return gid_t(setfsgid(gid_t(-1))) == gid;
}

}  // namespace

actas::actas(const identity& who) {
  olduid_ = uid_t(setfsuid(uid_t(-1)));
  oldgid_ = gid_t(setfsgid(gid_t(-1)));
  int n = getgroups(0, nullptr);
  if (n < 0) {
    error_ = errno;
    return;
  }
  oldgroups_.resize(size_t(n));
  if (n > 0 && getgroups(n, oldgroups_.data()) < 0) {
    error_ = errno;
    return;
  }
  switched_ = true;
  // Groups and gid first: once the uid is not root's, they could no longer be changed.
  if (threadsetgroups(who.groups) != 0) {
    error_ = errno;
    return;
  }
  if (!setfsgidchecked(who.gid) || !setfsuidchecked(who.uid)) {
    error_ = EPERM;
    return;
  }
  ok_ = true;
}

actas::~actas() {
  if (!switched_) return;
  // Back to root's file-system uid first: only then may gid and groups be changed again.
  setfsuid(olduid_);
  setfsgid(oldgid_);
  threadsetgroups(oldgroups_);
}

bool canread(const identity& who, const std::string& path) {
  actas as(who);
  if (!as.ok()) return false;
  // An open, not access(): access() checks the real uid, and faccessat's AT_EACCESS is emulated
  // with the effective uid where the kernel lacks faccessat2. O_NONBLOCK: a FIFO must not hang.
  int f = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f < 0) return false;
  close(f);
  return true;
}

}  // namespace platform

// A caller's file-system identity, and acting as it on one thread.
//
// The service runs as root, but what it opens on a caller's behalf (folders and files of a
// walked drive, the source of a raw drive) must be exactly what the caller could open itself.
// Linux keeps the file-system uid, gid and the supplementary groups per thread at the kernel
// level, so one thread can take on a caller's identity while the others keep root's.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
};

// For its lifetime the calling thread opens files as who: file-system uid and gid and the
// supplementary groups are switched on this thread only (the root capabilities that bypass
// permission checks fall away with a non-zero file-system uid), and put back on destruction.
// REQUIRES: the process runs as root; stays on the thread that made it.
class actas {
 public:
  explicit actas(const identity& who);
  ~actas();
  actas(const actas&) = delete;
  actas& operator=(const actas&) = delete;

  // False when the identity could not be taken on; the thread then keeps its own and the
  // caller must not open anything on the other's behalf. error() gives the errno.
  bool ok() const { return ok_; }
  int error() const { return error_; }

 private:
  uid_t olduid_ = 0;
  gid_t oldgid_ = 0;
  std::vector<gid_t> oldgroups_;
  bool ok_ = false;
  bool switched_ = false;
  int error_ = 0;
};

// Whether who could open path for reading (permissions, ACLs and security modules included),
// checked on the calling thread with who's identity. Links are followed, as an open would.
bool canread(const identity& who, const std::string& path);

}  // namespace platform

#include "platform/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

void fd::reset(int f) {
  if (f_ >= 0) ::close(f_);
  f_ = f;
}

int openread(const std::string& path, bool direct, fd& out, bool* isdirect) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  if (direct) {
    int f = ::open(path.c_str(), flags | O_DIRECT);
    if (f >= 0) {
      out.reset(f);
      if (isdirect) *isdirect = true;
      return 0;
    }
    if (errno != EINVAL) return errno;  // only "this file system can't" earns the fallback
  }
  int f = ::open(path.c_str(), flags);
  if (f < 0) return errno;
  out.reset(f);
  if (isdirect) *isdirect = false;
  return 0;
}

int preadfull(int f, void* buf, size_t len, uint64_t offset, size_t* got) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(f, static_cast<char*>(buf) + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      return errno;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  if (got) *got = done;
  return 0;
}

int64_t sourcesize(int f) {
  struct stat st;
  if (fstat(f, &st) != 0) return -errno;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(f, BLKGETSIZE64, &bytes) != 0) return -errno;
    return int64_t(bytes);
  }
  return st.st_size;
}

}  // namespace platform

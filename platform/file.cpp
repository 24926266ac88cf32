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

namespace {

// The descriptor as a source: of a kind that is read as one, and blocking again for reads.
int checksource(fd& f) {
  struct stat st;
  if (fstat(f.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode)) return ENODEV;
  int flags = fcntl(f.get(), F_GETFL);
  if (flags < 0 || fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

}  // namespace

int openread(const std::string& path, bool direct, fd& out, bool* isdirect) {
  // O_NONBLOCK: opening a FIFO would wait for a writer, a terminal or modem line for a carrier.
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  bool gotdirect = false;
  fd f;
  if (direct) {
    f.reset(::open(path.c_str(), flags | O_DIRECT));
    if (!f.valid() && errno != EINVAL) return errno;  // only "this file system can't" falls back
    gotdirect = f.valid();
  }
  if (!f.valid()) f.reset(::open(path.c_str(), flags));
  if (!f.valid()) return errno;
  if (int e = checksource(f)) return e;
  out = std::move(f);
  if (isdirect) *isdirect = gotdirect;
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

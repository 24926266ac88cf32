/*
 * Opens sources, reads them at given offsets, measures them and fingerprints their state of
 * writing. Failures come back as errno values, except that sourcesize negates them to keep them
 * apart from lengths and writemark returns an empty text. Descriptors are held in fd while being
 * opened, so an early return closes them.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
  // Judged through the descriptor, not the path, so what is checked is what was opened even if the
  // name is replaced meanwhile.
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
  // Reached without direct, or after O_DIRECT was refused with EINVAL. O_NOFOLLOW makes a symbolic
  // link as the last path component fail in both attempts.
  if (!f.valid()) f.reset(::open(path.c_str(), flags));
  if (!f.valid()) return errno;
  if (int e = checksource(f)) return e;
  // out is replaced only on success; on failure the caller's descriptor stays as it was.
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
    // End of file is no error: asking 8192 bytes of a 5000-byte file at offset 0 gives 5000, then
    // 0, and returns 0 with *got = 5000.
    if (n == 0) break;
    done += size_t(n);
  }
  if (got) *got = done;
  return 0;
}

int64_t sourcesize(int f) {
  struct stat st;
  if (fstat(f, &st) != 0) return -errno;
  // fstat reports no length for a block device, so the kernel is asked for it.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(f, BLKGETSIZE64, &bytes) != 0) return -errno;
    return int64_t(bytes);
  }
  return st.st_size;
}

std::string writemark(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return {};
  char mark[160];
  if (S_ISREG(st.st_mode)) {
    snprintf(mark, sizeof mark, "file:%llx:%llx:%lld:%lld.%09ld",
             static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
             static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec);
    return mark;
  }
  if (!S_ISBLK(st.st_mode)) return {};
  // Fields 5 and 7 of the device's stat file: writes completed and sectors written.
  snprintf(mark, sizeof mark, "/sys/dev/block/%u:%u/stat", major(st.st_rdev), minor(st.st_rdev));
  unsigned long long f[7] = {};
  std::string boot;
  {
    // mark holds the path of the stat file here and is reused for the result below.
    FILE* s = fopen(mark, "re");
    if (!s) return {};
    const int got = fscanf(s, "%llu %llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3],
                           &f[4], &f[5], &f[6]);
    fclose(s);
    if (got != 7) return {};
  }
  if (FILE* b = fopen("/proc/sys/kernel/random/boot_id", "re")) {
    char id[64] = {};
    if (fgets(id, sizeof id, b)) boot.assign(id, strcspn(id, "\n"));
    fclose(b);
  }
  // The counts restart at each boot, so without the boot's identity equal counts could stand for
  // different contents; no mark is given then.
  if (boot.empty()) return {};
  snprintf(mark, sizeof mark, "device:%s:%llu:%llu", boot.c_str(), f[4], f[6]);
  return mark;
}

}  // namespace platform

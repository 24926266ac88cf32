// Plain file and device access: an owned descriptor, whole positioned reads, source length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Owns one file descriptor; closes it on destruction.
class fd {
 public:
  fd() = default;
  explicit fd(int f) : f_(f) {}
  fd(fd&& o) noexcept : f_(o.release()) {}
  fd& operator=(fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  fd(const fd&) = delete;
  fd& operator=(const fd&) = delete;
  ~fd() { reset(); }

  int get() const { return f_; }
  bool valid() const { return f_ >= 0; }
  int release() {
    int f = f_;
    f_ = -1;
    return f;
  }
  void reset(int f = -1);

 private:
  int f_ = -1;
};

// Opens path read-only, without ever waiting on it: only a regular file, a block device or a
// directory is a source (anything else, a FIFO or a character device, gives ENODEV). With
// direct, asks for O_DIRECT and falls back to buffered reads where the file system refuses it
// (tmpfs); *isdirect tells which one it got. Returns 0 or errno.
int openread(const std::string& path, bool direct, fd& out, bool* isdirect = nullptr);

// Reads len bytes at offset, retrying EINTR and short reads. *got is what was read; it is
// below len only at end of file. Returns 0 or errno.
int preadfull(int f, void* buf, size_t len, uint64_t offset, size_t* got);

// Length in bytes of a block device (BLKGETSIZE64) or a regular file; -errno on failure.
int64_t sourcesize(int f);

// A text that changes whenever the regular file or block device at path is written, whoever
// writes it: for a file its device, inode, size and modification time; for a block device the
// kernel's count of its writes and sectors written, with the boot's identity (the counts start
// again at each boot). Empty when path is neither or cannot be examined.
std::string writemark(const std::string& path);

}  // namespace platform

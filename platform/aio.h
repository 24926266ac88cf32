// Overlapped reads: a read is submitted with a context and later arrives as one packet on a
// completion port, (bytes read, the handle's key, the context, error).
//
// Two engines give the same completions: io_uring (one ring, a reaper thread that turns each
// completion into a packet) and, where a ring cannot be set up, a fixed set of I/O threads
// doing pread. Every submitted read produces exactly one packet. Closing a handle aborts the
// reads still in flight on it: they arrive with 0 bytes and error ECANCELED, and only after
// the kernel has finished with their buffers, so the receiver may reuse a buffer at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file.h"
#include "platform/iocp.h"

namespace aio {

struct handlestate;
class engine;

// What an overlapped read carries; the context handed to read() should begin with it so that
// the receiver finds the read's offset there.
struct overlapped {
  uint64_t offset = 0;
};

// A file or device opened for overlapped reads. Owns its descriptor; the descriptor itself is
// closed only after the last read in flight on it has completed.
class handle {
 public:
  explicit handle(platform::fd f);
  ~handle();
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;

  // Aborts the reads in flight (see above); later reads fail with EBADF. Idempotent.
  void close();
  int fd() const;
  // Adds base to the offset of every read on the handle: a volume that begins inside a disk
  // (a partition of an image file) is read at its own offsets. Set before the first read.
  void setbase(uint64_t base);

 private:
  friend class engine;
  friend int read(handle&, void*, uint32_t, overlapped*);
  std::shared_ptr<handlestate> state_;
};

class engine {
 public:
  enum class kind { uring, pread };

  // An engine delivering to port (which must outlive it). Tries io_uring unless told to use
  // preads or NUVREL_NOURING is set; falls back to preads when the ring cannot be set up. A ring
  // that fails later (a submission refused, its completions no longer readable) is given up
  // with a log line: the reads it had not handed to the kernel complete with EIO, those the
  // kernel took complete as it finishes them, and later reads go through preads.
  static std::unique_ptr<engine> create(platform::completionport& port,
                                        kind preferred = kind::uring);
  virtual ~engine() = default;
  virtual kind type() const = 0;

  // Routes the handle's completions to this engine's port under key. A handle is attached
  // once; returns false if it already was. REQUIRES: the handle is closed before the engine
  // is destroyed.
  bool attach(handle& h, uintptr_t key);

  // Waits until every read submitted so far has delivered its packet, then stops the engine.
  // Later submissions fail with ESHUTDOWN. Called by the destructor too.
  virtual void stop() = 0;

 protected:
  friend int read(handle&, void*, uint32_t, overlapped*);
  friend class handle;
  virtual int submit(std::shared_ptr<handlestate> h, void* buf, uint32_t len, overlapped* ov) = 0;
  virtual void cancel(handlestate& h) = 0;
};

// For tests: the next submission to e's ring (if it has one) fails with error, as one to a
// broken ring does. The ring is then given up for preads (see engine::create).
void failnextsubmit(engine& e, int error);

// Starts an overlapped read of len bytes at ov->offset into buf. Returns 0 when the read is
// under way (its packet will come), or an errno value when it could not be started (no packet
// comes): EBADF for a closed or unattached handle.
int read(handle& h, void* buf, uint32_t len, overlapped* ov);

}  // namespace aio

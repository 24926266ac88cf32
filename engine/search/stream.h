// The message stream of a search: worker threads post messages to the search's own port, and
// the thread that serves the call forwards each to the client.
//
// Keys: 1 a found file, 2 a progress step, 3 a progress total, all ones the end of the
// worker's stream (no message). A message belongs to whoever takes it off the port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/iocp.h"
#include "rpc/searchservice.h"

namespace search {

// One call's stop request. Each search, index build or recovery has its own, so that a cancel
// or a vanished client stops that call and no other. Set by cancel from the caller's own
// process and by a callback that could not be delivered; read by the workers at their next
// test. Any thread.
class cancelflag {
 public:
  void set() { flag_.store(1, std::memory_order_relaxed); }
  bool isset() const { return flag_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<int32_t> flag_{0};
};

// searchflags, as the interface defines them
using searchservice::flagdeleted;
using searchservice::flagindex;
using searchservice::flagregex;
using searchservice::flagwildcard;

enum : uintptr_t {
  keyresult = 1,
  keystep = 2,
  keytotal = 3,
  keyend = ~uintptr_t(0),
};

// Messages a producer lets wait on a search port, or have on their way to it, before it holds
// back (about 6 MiB of results): a slow client then slows the search instead of growing the
// service's memory.
inline constexpr size_t backlog = size_t(1) << 15;
// The same in bytes, for long paths: a folder tree of deep paths a user made must not let one
// stalled client hold gigabytes of the service's memory. A message's packet counts its size.
inline constexpr size_t backlogbytes = size_t(8) << 20;

struct messageslab;

// One message: the fixed fields and the path in one allocation. Messages are carved out of
// blocks of the making thread (a result costs no call to malloc) and may be freed on any thread.
struct message {
  int64_t entry = 0;
  int64_t time = 0;
  int64_t size = 0;
  int64_t step = 0;
  int64_t total = 0;
  int32_t nameoffset = 0;
  uint32_t length = 0;  // of path, in UTF-16 units
  std::u16string_view path() const { return {text(), length}; }

  // Null when memory is short.
  static message* make(std::u16string_view path);
  static void free(message* m);

 private:
  const char16_t* text() const { return reinterpret_cast<const char16_t*>(this + 1); }
  messageslab* slab_ = nullptr;  // the block holding this message; null: malloc'd alone
};

// Collects what the emitters below post to port from this thread while it lives, and queues it
// on the port in one go when it ends: a chunk's results then cost the port's lock once. When
// the port is closed by then, the messages are freed. A batch opened while another is open on
// the same thread adds nothing of its own.
class batch {
 public:
  explicit batch(platform::completionport* port);
  ~batch();
  batch(const batch&) = delete;
  batch& operator=(const batch&) = delete;

 private:
  platform::completionport* port_;
  bool active_ = false;
};

// The emitters a worker calls, each with the search port first. The serial number and the
// parent record number of a result are for the index build's callback of the same shape.
using resultfn = void (*)(platform::completionport* port, uint64_t serial, int64_t entry,
                          int64_t parent, int64_t time, int32_t nameoffset,
                          std::u16string_view path, int64_t size);
void postresult(platform::completionport* port, uint64_t serial, int64_t entry, int64_t parent,
                int64_t time, int32_t nameoffset, std::u16string_view path, int64_t size);
void posttotal(platform::completionport* port, int64_t unused, int64_t total);
void poststep(platform::completionport* port, int64_t step);

// Where the forwarding loop delivers: the client's callbacks of the running call. It carries
// the call's cancel flag, which the search paths hand to their workers.
class forwarder {
 public:
  virtual ~forwarder() = default;
  cancelflag cancel;
  // False when the callback could not be delivered (the client has gone).
  virtual bool onresult(const message& m) = 0;
  virtual bool onprogress(int64_t step, int64_t total) = 0;
  // The loop is about to wait for more messages: send what is queued.
  virtual void idle() {}
};

// The forwarding loop shared by the search paths: creates the port, runs work(port) on a
// worker thread of its own, and forwards each message by mode (0: onresult with every field,
// 1: onprogress with the step and 0) until the worker posts the end key; then waits for the
// worker. A failed callback sets the call's cancel flag and logs "Exception: %d"; later messages
// are dropped while it is set. opname names the path in the invalid-mode log line.
void forward(forwarder& to, uint32_t mode, const char* opname,
             const std::function<void(platform::completionport& port)>& work);

}  // namespace search

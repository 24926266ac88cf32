// A completion port: a thread-safe queue of (byte count, key, context, error) packets with
// post, a blocking get and close. Readers' completions and the search paths' messages both
// travel through ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "platform/lock.h"

namespace platform {

struct packet {
  uint32_t bytes = 0;
  uintptr_t key = 0;
  void* context = nullptr;
  int error = 0;  // 0, or the errno value of a failed or aborted operation
};

class completionport {
 public:
  completionport() = default;
  completionport(const completionport&) = delete;
  completionport& operator=(const completionport&) = delete;

  // Queues a packet. False once the port is closed.
  bool post(const packet& p);
  // Queues the packets in order under one lock: a producer with many packets pays for the
  // shared lock once. False, with none of them queued, once the port is closed.
  bool postmany(std::span<const packet> packets);
  // Waits for the next packet, first in first out. False once the port is closed, even if
  // packets were still queued (they are dropped with it).
  bool get(packet& out);
  // Waits for a packet, then takes up to max of those queued, in order, under one lock: a
  // single consumer of a busy port pays for the lock once per batch instead of once per
  // packet. 0 once the port is closed.
  size_t getmany(packet* out, size_t max);
  // The same, waiting at most wait: 0 also when nothing came by then.
  size_t getmanyfor(packet* out, size_t max, std::chrono::milliseconds wait);
  // Takes the next packet if one is queued, without waiting. False when none is (or the port
  // is closed).
  bool tryget(packet& out);
  // Backpressure for a producer that can outrun its consumer: returns at once while fewer
  // than limit packets, holding fewer than bytelimit bytes (the packets' byte counts added
  // up), are queued; otherwise waits until the consumers have brought both down to half their
  // limit (so that producer and consumer do not wake each other per packet). False once the
  // port is closed. Only for a port whose consumer runs meanwhile.
  bool waitroom(size_t limit, size_t bytelimit = SIZE_MAX);
  // Whether waitroom would return at once (true) without waiting: for a producer that must
  // not wait, and leaves the waiting to another thread when there is no room.
  bool hasroom(size_t limit, size_t bytelimit = SIZE_MAX) const;
  // Wakes every waiting get and waitroom with failure; later posts and gets fail.
  void close();
  bool closed() const;
  size_t pending() const;
  // The byte counts of the queued packets, added up.
  size_t pendingbytes() const;
  // Consumers waiting in a get, and producers waiting in waitroom; for tests.
  size_t getwaiting() const;
  size_t roomwaiting() const;

 private:
  // getmany's body; deadline null: no time limit.
  size_t take(packet* out, size_t max, const std::chrono::steady_clock::time_point* deadline);
  // Whether a producer in waitroom should be woken.
  bool roomfreed() const NV_REQUIRES(mu_) {
    return roomwaiters_ > 0 && queue_.size() <= roomtarget_ && bytes_ <= roombytetarget_;
  }

  mutable mutex mu_;
  condvar ready_;
  condvar room_;
  std::deque<packet> queue_ NV_GUARDED_BY(mu_);
  size_t bytes_ NV_GUARDED_BY(mu_) = 0;  // the byte counts of queue_, added up
  bool closed_ NV_GUARDED_BY(mu_) = false;
  // Consumers blocked in get: a post signals only when one waits, which saves the wake-up
  // system call on a port whose consumer is busy.
  uint32_t getters_ NV_GUARDED_BY(mu_) = 0;
  uint32_t roomwaiters_ NV_GUARDED_BY(mu_) = 0;
  size_t roomtarget_ NV_GUARDED_BY(mu_) = 0;      // the lowest target of the producers waiting
  size_t roombytetarget_ NV_GUARDED_BY(mu_) = 0;  // the same in bytes
};

}  // namespace platform

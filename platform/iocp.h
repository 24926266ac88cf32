// A completion port: a thread-safe queue of (byte count, key, context, error) packets with
// post, a blocking get and close. Readers' completions and the search paths' messages both
// travel through ports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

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
  // Waits for the next packet, first in first out. False once the port is closed, even if
  // packets were still queued (they are dropped with it).
  bool get(packet& out);
  // Wakes every waiting get with failure; later posts and gets fail.
  void close();
  bool closed() const;
  size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<packet> queue_;  // guarded by mu_
  bool closed_ = false;       // guarded by mu_
};

}  // namespace platform

// One call's stop request, shared by the thread that serves the call and the workers that do
// its work.
#pragma once

#include <atomic>
#include <cstdint>

namespace runtime {

// Each search, index build or recovery has its own, so that a cancel or a vanished client
// stops that call and no other. Set by cancel from the caller's own process and by a callback
// that could not be delivered; read by the workers at their next test. Any thread.
class cancelflag {
 public:
  void set() { flag_.store(1, std::memory_order_relaxed); }
  bool isset() const { return flag_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<int32_t> flag_{0};
};

}  // namespace runtime

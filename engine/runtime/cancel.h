// One call's stop request, shared by the thread that serves the call and the workers that do
// its work, with what the call may cost and whom it runs for.
#pragma once

#include <atomic>
#include <cstdint>

namespace runtime {

// Each search, index build or recovery has its own, so that a cancel or a vanished client
// stops that call and no other. Set by cancel from the caller's own process, by a callback
// that could not be delivered and by a spent budget; read by the workers at their next test.
// Any thread.
class cancelflag {
 public:
  void set() { flag_.store(1, std::memory_order_relaxed); }
  bool isset() const { return flag_.load(std::memory_order_relaxed) != 0; }

  // The CPU time the call's workers may spend, in nanoseconds; 0 (the default): no bound. Set
  // before the work starts.
  void setbudget(uint64_t ns) { budget_ = ns; }
  uint64_t budget() const { return budget_; }
  // Adds CPU time the call's work took. Once the total passes the budget the call stops (the
  // flag is set) and spent() says why. False when the call is to stop, for whatever reason.
  // Workers hold the flag read-only, and this is theirs to call.
  bool charge(uint64_t ns) const {
    const uint64_t total = used_.fetch_add(ns, std::memory_order_relaxed) + ns;
    if (budget_ && total > budget_ && !spent_.exchange(true, std::memory_order_relaxed))
      flag_.store(1, std::memory_order_relaxed);
    return !isset();
  }
  // Whether the call was stopped because it spent its budget.
  bool spent() const { return spent_.load(std::memory_order_relaxed); }
  // The CPU time charged so far.
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  // The user the call runs for (the pool shares its workers out by user); none: the service's
  // own work, such as a rebuild it started itself.
  void setcaller(uint32_t uid) { caller_ = uint64_t(uid) + 1; }
  // The pool's key for the caller: the uid plus one, 0 for none.
  uint64_t caller() const { return caller_; }

 private:
  mutable std::atomic<int32_t> flag_{0};
  mutable std::atomic<uint64_t> used_{0};
  mutable std::atomic<bool> spent_{false};
  uint64_t budget_ = 0;
  uint64_t caller_ = 0;
};

// Charges the CPU time of the thread it lives on to a call: made where a worker takes up a
// piece of the call's work, ticked where that work can stop part-way (between slices of a
// file's content, every so many names), charged the rest when it ends. While it lives it is
// the thread's current meter, which check() ticks for code that is not handed the call.
class meter {
 public:
  explicit meter(const cancelflag* flag);
  ~meter();
  meter(const meter&) = delete;
  meter& operator=(const meter&) = delete;

  // Charges the CPU time since the last tick; false when the call is to stop (cancelled, its
  // client gone or its budget spent).
  bool tick();
  // The current meter's tick; true without one.
  static bool check();
  // Notes units of work about to be done on the current meter (bytes or characters to match):
  // the call's stop is looked at each time, the CPU time charged once every tickunits of them
  // (a clock read costs a system call). False when the call is to stop; true without a meter.
  static bool worked(uint64_t units);
  static constexpr uint64_t tickunits = 16384;

 private:
  const cancelflag* flag_;
  meter* previous_;
  uint64_t mark_;
  uint64_t units_ = 0;  // noted since the last tick
};

// CPU time the calling thread has used, in nanoseconds.
uint64_t threadcpu();

}  // namespace runtime

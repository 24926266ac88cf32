#include "engine/runtime/cancel.h"

#include <time.h>

namespace runtime {

namespace {

thread_local meter* current = nullptr;

}  // namespace

uint64_t threadcpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// A meter made inside another's life takes the time from the outer one, which charges its
// own up to then and starts afresh once the inner one ends: no time is charged twice.
meter::meter(const cancelflag* flag) : flag_(flag), previous_(current), mark_(0) {
  if (previous_) previous_->tick();
  if (flag_) mark_ = threadcpu();
  current = this;
}

meter::~meter() {
  tick();
  current = previous_;
  if (previous_ && previous_->flag_) previous_->mark_ = threadcpu();
}

bool meter::tick() {
  if (!flag_) return true;
  const uint64_t now = threadcpu();
  const uint64_t spent = now > mark_ ? now - mark_ : 0;
  mark_ = now;
  return flag_->charge(spent);
}

bool meter::check() {
  return current ? current->tick() : true;
}

bool meter::worked(uint64_t units) {
  meter* m = current;
  if (!m || !m->flag_) return true;
  if (m->flag_->isset()) return false;
  m->units_ += units;
  if (m->units_ < tickunits) return true;
  m->units_ = 0;
  return m->tick();
}

}  // namespace runtime

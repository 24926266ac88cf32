/*
 * Adds up failures and lost bytes in relaxed atomics, and keeps the first non-empty reason under a
 * lock.
 */
#include "engine/ntfs/scanstate.h"

namespace ntfs {

void scanstate::failed(uint64_t bytes, std::string_view reason) {
  failures_.fetch_add(1, std::memory_order_relaxed);
  lost_.fetch_add(bytes, std::memory_order_relaxed);
  platform::lockguard hold(reasonlock_);
  if (reason_.empty()) reason_ = reason;
}

std::string scanstate::reason() const {
  platform::lockguard hold(reasonlock_);
  return reason_;
}

}  // namespace ntfs

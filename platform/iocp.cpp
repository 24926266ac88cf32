#include "platform/iocp.h"

namespace platform {

bool completionport::post(const packet& p) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    queue_.push_back(p);
  }
  ready_.notify_one();
  return true;
}

bool completionport::get(packet& out) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (closed_) return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

void completionport::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
}

bool completionport::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t completionport::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace platform

/*
 * Queues packets between posting and receiving threads under one mutex, which guards the queue,
 * its byte total, the waiter counts and the closed flag. Receivers all go through take and sleep
 * on ready_; producers that want to hold back sleep on room_ in waitroom. Posting itself enforces
 * no limit, so a producer must ask for room first.
 */
#include "platform/iocp.h"

#include <algorithm>

namespace platform {

bool completionport::post(const packet& p) {
  bool wake;
  {
    lockguard lock(mu_);
    if (closed_) return false;
    queue_.push_back(p);
    bytes_ += p.bytes;
    // Getters count themselves under this same lock before sleeping, so a zero here means nobody
    // can miss the wake.
    wake = getters_ > 0;
  }
  if (wake) ready_.notifyone();
  return true;
}

bool completionport::postmany(std::span<const packet> packets) {
  bool wake;
  {
    lockguard lock(mu_);
    if (closed_) return false;
    if (packets.empty()) return true;
    queue_.insert(queue_.end(), packets.begin(), packets.end());
    for (const packet& p : packets) bytes_ += p.bytes;
    wake = getters_ > 0;
  }
  // Several packets can serve several getters, so all are woken; those that find the queue empty
  // wait again.
  if (wake) ready_.notifyall();
  return true;
}

bool completionport::get(packet& out) {
  return getmany(&out, 1) == 1;
}

size_t completionport::getmany(packet* out, size_t max) {
  return take(out, max, nullptr);
}

size_t completionport::getmanyfor(packet* out, size_t max, std::chrono::milliseconds wait) {
  // Fixed once, so wakes that bring no packet do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  return take(out, max, &deadline);
}

bool completionport::tryget(packet& out) {
  const auto now = std::chrono::steady_clock::now();
  // A deadline already reached: take hands out what is queued but returns 0 instead of sleeping.
  return take(&out, 1, &now) == 1;
}

size_t completionport::take(packet* out, size_t max,
                            const std::chrono::steady_clock::time_point* deadline) {
  if (max == 0) return 0;
  bool freed;
  size_t n;
  {
    uniquelock lock(mu_);
    while (!closed_ && queue_.empty()) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return 0;
      ++getters_;
      if (deadline)
        ready_.waituntil(lock, *deadline);
      else
        ready_.wait(lock);
      --getters_;
    }
    if (closed_) return 0;
    n = std::min(max, queue_.size());
    std::copy_n(queue_.begin(), n, out);
    for (size_t i = 0; i < n; ++i) bytes_ -= out[i].bytes;
    queue_.erase(queue_.begin(), queue_.begin() + ptrdiff_t(n));
    freed = roomfreed();
  }
  if (freed) room_.notifyall();
  return n;
}

bool completionport::waitroom(size_t limit, size_t bytelimit) {
  uniquelock lock(mu_);
  if (closed_) return false;
  if (queue_.size() < limit && bytes_ < bytelimit) return true;
  // Once full, a producer waits for half, not for one free place, so it does not stop and start at
  // every packet: with limit 64 it resumes at 32 or fewer, provided the bytes are down to half
  // too.
  size_t target = limit / 2, bytetarget = bytelimit / 2;
  // The first waiter overwrites targets left from earlier waits; later ones can only lower them.
  if (roomwaiters_ == 0 || target < roomtarget_) roomtarget_ = target;
  if (roomwaiters_ == 0 || bytetarget < roombytetarget_) roombytetarget_ = bytetarget;
  ++roomwaiters_;
  while (!closed_ && (queue_.size() > target || bytes_ > bytetarget)) room_.wait(lock);
  --roomwaiters_;
  return !closed_;
}

bool completionport::hasroom(size_t limit, size_t bytelimit) const {
  lockguard lock(mu_);
  return !closed_ && queue_.size() < limit && bytes_ < bytelimit;
}

void completionport::close() {
  {
    lockguard lock(mu_);
    closed_ = true;
    // Queued packets are dropped, not delivered: take returns 0 once closed_ is set.
    queue_.clear();
    bytes_ = 0;
  }
  ready_.notifyall();
  room_.notifyall();
}

bool completionport::closed() const {
  lockguard lock(mu_);
  return closed_;
}

size_t completionport::pending() const {
  lockguard lock(mu_);
  return queue_.size();
}

size_t completionport::getwaiting() const {
  lockguard lock(mu_);
  return getters_;
}

size_t completionport::roomwaiting() const {
  lockguard lock(mu_);
  return roomwaiters_;
}

size_t completionport::pendingbytes() const {
  lockguard lock(mu_);
  return bytes_;
}

}  // namespace platform

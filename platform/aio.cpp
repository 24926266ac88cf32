#include "platform/aio.h"

#include <liburing.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include "platform/lock.h"

namespace aio {

struct handlestate {
  explicit handlestate(platform::fd f) : file(std::move(f)) {}
  platform::fd file;
  std::atomic<bool> closed{false};
  std::atomic<bool> claimed{false};     // attach is taken once
  std::atomic<engine*> owner{nullptr};  // published after key
  uintptr_t key = 0;
  uint64_t base = 0;  // added to every read's offset
};

handle::handle(platform::fd f) : state_(std::make_shared<handlestate>(std::move(f))) {}

handle::~handle() {
  close();
}

void handle::close() {
  if (state_->closed.exchange(true)) return;
  if (engine* e = state_->owner.load(std::memory_order_acquire)) e->cancel(*state_);
}

int handle::fd() const {
  return state_->file.get();
}

void handle::setbase(uint64_t base) {
  state_->base = base;
}

bool engine::attach(handle& h, uintptr_t key) {
  if (h.state_->claimed.exchange(true)) return false;
  h.state_->key = key;
  h.state_->owner.store(this, std::memory_order_release);
  return true;
}

int read(handle& h, void* buf, uint32_t len, overlapped* ov) {
  engine* e = h.state_->owner.load(std::memory_order_acquire);
  if (!e || h.state_->closed.load()) return EBADF;
  return e->submit(h.state_, buf, len, ov);
}

namespace {

// One read in flight.
struct operation {
  std::shared_ptr<handlestate> h;
  char* buf;
  uint32_t len;
  uint32_t done;  // bytes read so far (short reads are continued)
  overlapped* ov;
};

// The packet a finished read posts: aborted reads carry 0 bytes and ECANCELED whatever the
// kernel said, a failure carries its errno, and a read wholly past the end reports ENODATA.
platform::packet finish(const operation& op, int error) {
  platform::packet p;
  p.key = op.h->key;
  p.context = op.ov;
  if (op.h->closed.load()) {
    p.error = ECANCELED;
  } else if (error != 0) {
    p.error = error;
  } else if (op.done == 0 && op.len != 0) {
    p.error = ENODATA;
  } else {
    p.bytes = op.done;
  }
  return p;
}

class uringengine final : public engine {
 public:
  uringengine(platform::completionport& port) : port_(port) {}
  ~uringengine() override { stop(); }

  int setup() {
    int r = io_uring_queue_init(kEntries, &ring_, 0);
    if (r < 0) return -r;
    ready_ = true;
    reaper_ = std::thread([this] { reap(); });
    return 0;
  }

  kind type() const override { return kind::uring; }

  void stop() override {
    {
      platform::uniquelock lock(mu_);
      if (!ready_ || stopping_) {
        if (reaper_.joinable() && std::this_thread::get_id() != reaper_.get_id()) {
          lock.unlock();
          reaper_.join();
        }
        return;
      }
      stopping_ = true;
      while (inflight_ != 0) room_.wait(lock);
      // wake the reaper with a no-op it recognises as the end
      io_uring_sqe* sqe = getsqe();
      io_uring_prep_nop(sqe);
      io_uring_sqe_set_data(sqe, &stopmark_);
      io_uring_submit(&ring_);
    }
    reaper_.join();
    io_uring_queue_exit(&ring_);
  }

 protected:
  int submit(std::shared_ptr<handlestate> h, void* buf, uint32_t len, overlapped* ov) override {
    auto* op = new operation{std::move(h), static_cast<char*>(buf), len, 0, ov};
    platform::uniquelock lock(mu_);
    if (stopping_) {
      lock.unlock();
      delete op;
      return ESHUTDOWN;
    }
    // Bound what is in flight by the completion queue so completions are never dropped.
    while (inflight_ >= kEntries) room_.wait(lock);
    ++inflight_;
    queue(op);
    io_uring_submit(&ring_);
    return 0;
  }

  void cancel(handlestate& h) override {
    platform::lockguard lock(mu_);
    if (stopping_ || inflight_ == 0) return;
    // Best effort: whatever is already running finishes, and is reported aborted anyway.
    io_uring_sqe* sqe = getsqe();
    io_uring_prep_cancel_fd(sqe, h.file.get(), IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data(sqe, nullptr);
    io_uring_submit(&ring_);
  }

 private:
  static constexpr unsigned kEntries = 256;

  io_uring_sqe* getsqe() NV_REQUIRES(mu_) {
    io_uring_sqe* sqe;
    while (!(sqe = io_uring_get_sqe(&ring_))) io_uring_submit(&ring_);
    return sqe;
  }

  void queue(operation* op) NV_REQUIRES(mu_) {
    io_uring_sqe* sqe = getsqe();
    io_uring_prep_read(sqe, op->h->file.get(), op->buf + op->done, op->len - op->done,
                       op->h->base + op->ov->offset + op->done);
    io_uring_sqe_set_data(sqe, op);
  }

  void reap() {
    bool stopseen = false;
    while (true) {
      io_uring_cqe* cqe = nullptr;
      int r = io_uring_wait_cqe(&ring_, &cqe);
      if (r == -EINTR) continue;
      if (r < 0) break;  // the ring is unusable; nothing more can complete
      void* data = io_uring_cqe_get_data(cqe);
      int res = cqe->res;
      io_uring_cqe_seen(&ring_, cqe);
      if (data == &stopmark_) {
        stopseen = true;
      } else if (data) {
        complete(static_cast<operation*>(data), res);
      }
      if (stopseen) {
        platform::lockguard lock(mu_);
        if (inflight_ == 0) break;
      }
    }
  }

  void complete(operation* op, int res) {
    bool closed = op->h->closed.load();
    if (!closed &&
        (res == -EINTR || res == -EAGAIN || (res > 0 && op->done + uint32_t(res) < op->len))) {
      if (res > 0) op->done += uint32_t(res);
      platform::lockguard lock(mu_);
      queue(op);  // continue a short or interrupted read
      io_uring_submit(&ring_);
      return;
    }
    if (res > 0) op->done += uint32_t(res);
    port_.post(finish(*op, res < 0 ? -res : 0));
    delete op;
    {
      platform::lockguard lock(mu_);
      --inflight_;
    }
    room_.notifyall();
  }

  platform::completionport& port_;
  io_uring ring_{};
  std::thread reaper_;
  char stopmark_ = 0;

  // Guards the ring's submission side (getsqe, queue, io_uring_submit); the completion side
  // is the reaper's alone, so ring_ itself cannot be marked guarded.
  platform::mutex mu_;
  platform::condvar room_;
  unsigned inflight_ NV_GUARDED_BY(mu_) = 0;
  bool stopping_ NV_GUARDED_BY(mu_) = false;
  bool ready_ = false;  // set by setup before the reaper starts, read only after
};

class preadengine final : public engine {
 public:
  explicit preadengine(platform::completionport& port, unsigned threads = 4) : port_(port) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~preadengine() override { stop(); }

  kind type() const override { return kind::pread; }

  void stop() override {
    {
      platform::lockguard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    work_.notifyall();
    for (auto& t : threads_) t.join();
  }

 protected:
  int submit(std::shared_ptr<handlestate> h, void* buf, uint32_t len, overlapped* ov) override {
    {
      platform::lockguard lock(mu_);
      if (stopping_) return ESHUTDOWN;
      queue_.push_back({std::move(h), static_cast<char*>(buf), len, 0, ov});
    }
    work_.notifyone();
    return 0;
  }

  void cancel(handlestate&) override {}  // queued reads see the closed flag when taken

 private:
  void serve() {
    while (true) {
      operation op;
      {
        platform::uniquelock lock(mu_);
        while (!stopping_ && queue_.empty()) work_.wait(lock);
        if (queue_.empty()) return;  // stopping, and everything submitted was served
        op = std::move(queue_.front());
        queue_.pop_front();
      }
      int error = 0;
      if (!op.h->closed.load()) {
        size_t got = 0;
        error =
            platform::preadfull(op.h->file.get(), op.buf, op.len, op.h->base + op.ov->offset, &got);
        op.done = uint32_t(got);
      }
      port_.post(finish(op, error));
    }
  }

  platform::completionport& port_;
  std::vector<std::thread> threads_;
  platform::mutex mu_;
  platform::condvar work_;
  std::deque<operation> queue_ NV_GUARDED_BY(mu_);
  bool stopping_ NV_GUARDED_BY(mu_) = false;
};

}  // namespace

std::unique_ptr<engine> engine::create(platform::completionport& port, kind preferred) {
  const char* off = getenv("NUVREL_NOURING");
  if (preferred == kind::uring && !(off && *off && *off != '0')) {
    auto e = std::make_unique<uringengine>(port);
    if (e->setup() == 0) return e;
  }
  return std::make_unique<preadengine>(port);
}

}  // namespace aio

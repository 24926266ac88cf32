#include "platform/aio.h"

#include <liburing.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/lock.h"
#include "platform/log.h"
#include "platform/thread.h"

// An operation goes from the thread that queues it to the reaper through the kernel's ring,
// which orders the two; ThreadSanitizer sees no such order there, and is told of it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NV_RING_HANDOFF 1
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif
#endif
namespace {
inline void handedtoring([[maybe_unused]] void* op) {
#ifdef NV_RING_HANDOFF
  __tsan_release(op);
#endif
}
inline void takenfromring([[maybe_unused]] void* op) {
#ifdef NV_RING_HANDOFF
  if (op) __tsan_acquire(op);
#endif
}
}  // namespace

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

class uringengine;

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

class preadengine final : public engine {
 public:
  explicit preadengine(platform::completionport& port, unsigned threads = 4) : port_(port) {
    try {
      for (unsigned i = 0; i < threads; ++i)
        threads_.push_back(platform::startthread("aio::pread", [this] { serve(); }));
    } catch (...) {
      stop();  // the threads made so far end before the failure leaves the constructor
      throw;
    }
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
  friend class uringengine;  // hands its reads over once its ring failed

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

// A ring that fails (a submission refused, the ring itself unusable, its reaper lost) is not
// used again: the reads it had not handed to the kernel complete with EIO at once, those the
// kernel holds complete as the kernel finishes them (so that no buffer is handed back while
// the kernel may still write it), and later reads go to a pread engine of its own.
class uringengine final : public engine {
 public:
  uringengine(platform::completionport& port) : port_(port) {}
  ~uringengine() override { stop(); }

  int setup() {
    int r = io_uring_queue_init(ringentries, &ring_, 0);
    if (r < 0) return -r;
    wake_.reset(eventfd(0, EFD_CLOEXEC));
    if (!wake_.valid()) {
      int e = errno;
      io_uring_queue_exit(&ring_);
      return e;
    }
    ready_ = true;
    try {
      {
        // An entry per slot of the submission queue: recording one never allocates.
        platform::lockguard lock(mu_);
        unsubmitted_.reserve(ringentries);
      }
      reaper_ = platform::startthread(
          "aio::reaper", [this] { reap(); }, [this] { reaperlost(); });
    } catch (const std::system_error& e) {
      ready_ = false;
      io_uring_queue_exit(&ring_);
      return e.code().value() ? e.code().value() : EAGAIN;
    } catch (const std::bad_alloc&) {
      ready_ = false;
      io_uring_queue_exit(&ring_);
      return ENOMEM;
    }
    return 0;
  }

  kind type() const override { return kind::uring; }

  void failnext(int error) {
    platform::lockguard lock(mu_);
    injected_ = error;
  }

  void stop() override {
    preadengine* other = nullptr;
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
      other = fallback_.get();
    }
    wake();
    reaper_.join();
    if (other) other->stop();
    io_uring_queue_exit(&ring_);
  }

 protected:
  int submit(std::shared_ptr<handlestate> h, void* buf, uint32_t len, overlapped* ov) override {
    auto* op = new operation{std::move(h), static_cast<char*>(buf), len, 0, ov};
    preadengine* other = nullptr;
    {
      platform::uniquelock lock(mu_);
      // Bound what is in flight by the completion queue so completions are never dropped.
      while (!stopping_ && !failed_ && inflight_ >= ringentries) room_.wait(lock);
      if (stopping_ || (failed_ && !fallback_)) {
        const int error = stopping_ ? ESHUTDOWN : EIO;
        lock.unlock();
        delete op;
        return error;
      }
      if (!failed_) {
        try {
          live_.insert(op);
        } catch (const std::bad_alloc&) {
          lock.unlock();
          delete op;
          return ENOMEM;
        }
        ++inflight_;
        if (queue(op)) {
          submitring();
        } else {
          live_.erase(op);
          fail(op, EIO);
        }
        return 0;
      }
      other = fallback_.get();
    }
    int r = other->submit(std::move(op->h), buf, len, ov);
    delete op;
    return r;
  }

  void cancel(handlestate& h) override {
    platform::lockguard lock(mu_);
    if (stopping_ || failed_ || inflight_ == 0) return;
    // Best effort: whatever is already running finishes, and is reported aborted anyway.
    io_uring_sqe* sqe = getsqe();
    if (!sqe) return;
    io_uring_prep_cancel_fd(sqe, h.file.get(), IORING_ASYNC_CANCEL_ALL);
    io_uring_sqe_set_data(sqe, nullptr);
    unsubmitted_.push_back({sqe, nullptr});
    submitring();
  }

 private:
  static constexpr unsigned ringentries = 256;

  io_uring_sqe* getsqe() NV_REQUIRES(mu_) {
    io_uring_sqe* sqe;
    while (!(sqe = io_uring_get_sqe(&ring_)))
      if (!submitring()) return nullptr;
    return sqe;
  }

  bool queue(operation* op) NV_REQUIRES(mu_) {
    io_uring_sqe* sqe = getsqe();
    if (!sqe) return false;
    io_uring_prep_read(sqe, op->h->file.get(), op->buf + op->done, op->len - op->done,
                       op->h->base + op->ov->offset + op->done);
    io_uring_sqe_set_data(sqe, op);
    handedtoring(op);
    unsubmitted_.push_back({sqe, op});
    return true;
  }

  // Hands the queued entries to the kernel, which takes them in order. False, with the ring
  // given up, when it refuses them.
  bool submitring() NV_REQUIRES(mu_) {
    if (failed_) return false;
    int r;
    if (injected_) {
      r = -injected_;
      injected_ = 0;
    } else {
      do r = io_uring_submit(&ring_);
      while (r == -EINTR);
    }
    if (r < 0) {
      giveup(-r);
      return false;
    }
    unsubmitted_.erase(unsubmitted_.begin(),
                       unsubmitted_.begin() + std::min<size_t>(size_t(r), unsubmitted_.size()));
    return true;
  }

  // Stops using the ring. Entries the kernel never took become no-ops (nothing submits them
  // again, but they must never read into a buffer handed back) and their reads fail with EIO;
  // later reads go to preads.
  void giveup(int error) NV_REQUIRES(mu_) {
    if (failed_) return;
    failed_ = true;
    logprintf("aio: the ring failed (%s); reads go through preads from now on\n", strerror(error));
    for (auto& [sqe, op] : unsubmitted_) {
      io_uring_prep_nop(sqe);
      io_uring_sqe_set_data(sqe, nullptr);
      if (op) {
        live_.erase(op);
        fail(op, EIO);
      }
    }
    unsubmitted_.clear();
    try {
      fallback_ = std::make_unique<preadengine>(port_);
    } catch (const std::exception& e) {
      logprintf("aio: no pread engine (%s); reads fail with EIO\n", e.what());
    }
    room_.notifyall();  // submitters waiting for room go to the preads
  }

  // Posts a read's one packet. The port grows its queue for it: when memory is short this
  // waits a little for it rather than lose the packet, whose receiver would wait for ever.
  void post(const operation& op, int error) {
    const platform::packet p = finish(op, error);
    for (int tries = 0;; ++tries) {
      try {
        port_.post(p);
        return;
      } catch (const std::bad_alloc&) {
        if (tries == 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }

  // A read the kernel is done with (or never had), delivered.
  void deliver(operation* op, int error) {
    post(*op, error);
    delete op;
    {
      platform::lockguard lock(mu_);
      --inflight_;
    }
    room_.notifyall();
  }

  void fail(operation* op, int error) NV_REQUIRES(mu_) {
    post(*op, error);
    delete op;
    --inflight_;
    room_.notifyall();
  }

  void wake() {
    uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Waits on the ring's descriptor (readable when completions are queued) and on the wake-up
  // descriptor (stop), so that nothing needs to be submitted to end the thread.
  void reap() {
    while (true) {
      pollfd fds[2] = {{ring_.ring_fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        ringlost(errno);
        return;
      }
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        ringlost(EIO);
        return;
      }
      io_uring_cqe* cqe = nullptr;
      while (io_uring_peek_cqe(&ring_, &cqe) == 0) {
        void* data = io_uring_cqe_get_data(cqe);
        takenfromring(data);
        int res = cqe->res;
        io_uring_cqe_seen(&ring_, cqe);
        if (data) complete(static_cast<operation*>(data), res);
      }
      if (fds[1].revents & POLLIN) {
        platform::lockguard lock(mu_);
        if (stopping_ && inflight_ == 0) return;
      }
    }
  }

  // The reaper's thread failed (an exception left it): nothing reaps the ring any more, so it
  // is given up, and what the kernel still holds is waited for and failed here.
  void reaperlost() {
    {
      platform::lockguard lock(mu_);
      giveup(EIO);
    }
    drain();
  }

  // The ring cannot be waited on: nothing the kernel held will be reported, so the reads are
  // failed now.
  void ringlost(int error) {
    platform::lockguard lock(mu_);
    giveup(error);
    for (operation* op : live_) fail(op, EIO);
    live_.clear();
  }

  // Waits for the kernel to finish every read it took and fails each, without polling the
  // wake-up descriptor: the stop waits for these.
  void drain() {
    while (true) {
      {
        platform::lockguard lock(mu_);
        if (live_.empty()) return;
      }
      io_uring_cqe* cqe = nullptr;
      int r = io_uring_wait_cqe(&ring_, &cqe);
      if (r == -EINTR) continue;
      if (r < 0) {
        ringlost(-r);
        return;
      }
      auto* op = static_cast<operation*>(io_uring_cqe_get_data(cqe));
      takenfromring(op);
      io_uring_cqe_seen(&ring_, cqe);
      if (!op) continue;
      {
        platform::lockguard lock(mu_);
        live_.erase(op);
      }
      deliver(op, EIO);
    }
  }

  void complete(operation* op, int res) {
    bool closed = op->h->closed.load();
    if (!closed &&
        (res == -EINTR || res == -EAGAIN || (res > 0 && op->done + uint32_t(res) < op->len))) {
      if (res > 0) op->done += uint32_t(res);
      platform::uniquelock lock(mu_);
      // continue a short or interrupted read; a ring given up fails it instead
      if (!failed_ && queue(op)) {
        submitring();
        return;
      }
      live_.erase(op);
      fail(op, EIO);
      return;
    }
    if (res > 0) op->done += uint32_t(res);
    {
      platform::lockguard lock(mu_);
      live_.erase(op);
    }
    deliver(op, res < 0 ? -res : 0);
  }

  platform::completionport& port_;
  io_uring ring_{};
  platform::fd wake_;  // eventfd that ends the reaper
  std::thread reaper_;

  // Guards the ring's submission side (getsqe, queue, io_uring_submit); the completion side
  // is the reaper's alone, so ring_ itself cannot be marked guarded.
  platform::mutex mu_;
  platform::condvar room_;
  unsigned inflight_ NV_GUARDED_BY(mu_) = 0;
  // Reads the ring holds (queued or taken by the kernel), and entries not yet taken.
  std::unordered_set<operation*> live_ NV_GUARDED_BY(mu_);
  std::vector<std::pair<io_uring_sqe*, operation*>> unsubmitted_ NV_GUARDED_BY(mu_);
  bool stopping_ NV_GUARDED_BY(mu_) = false;
  bool failed_ NV_GUARDED_BY(mu_) = false;
  int injected_ NV_GUARDED_BY(mu_) = 0;
  std::unique_ptr<preadengine> fallback_ NV_GUARDED_BY(mu_);
  bool ready_ = false;  // set by setup before the reaper starts, read only after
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

void failnextsubmit(engine& e, int error) {
  if (auto* ring = dynamic_cast<uringengine*>(&e)) ring->failnext(error);
}

}  // namespace aio

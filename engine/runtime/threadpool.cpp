#include "engine/runtime/threadpool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace threadpool {
namespace {

// What the workers share. Kept alive by each worker too, so one that outlives a timed-out
// deinit still finds its port (closed) and ends.
struct shared {
  platform::completionport port;
  platform::mutex mu;
  platform::condvar ended;
  uint32_t running NV_GUARDED_BY(mu) = 0;
};

struct state {
  std::shared_ptr<shared> s;        // set by init, cleared by deinit
  std::unique_ptr<aio::engine> io;  // delivers to s->port
  // Reads that are copies out of memory (the page cache, tmpfs): a ring hands those to one
  // kernel worker that copies them one after the other, a handful of threads copy them side by
  // side. Null when io is such threads already.
  std::unique_ptr<aio::engine> copies;
  std::vector<std::thread> threads;  // in start order
};

state& pool() {
  static state st;
  return st;
}

uint32_t Worker(std::shared_ptr<shared> owned) {
  shared* s = owned.get();
  uint32_t tid = uint32_t(syscall(SYS_gettid));
  platform::packet p;
  while (s->port.get(p)) {
    if (p.key == stopkey && p.error == 0) break;
    auto* ctx = static_cast<completioncontext*>(p.context);
    if (!ctx) {
      logprintf("threadpool::Worker: GQCS: error %d\n", p.error);
      continue;
    }
    ctx->threadid = tid;
    ctx->error = p.error;
    // The worker's entry: a routine's failure ends that read's call, not the pool.
    try {
      if (p.error == 0)
        ctx->fn(p.bytes, p.key, ctx, 0);
      else
        ctx->fn(0, p.key, ctx, 1);
    } catch (const std::bad_alloc&) {
      logprintf("threadpool::Worker: bad alloc in a completion routine\n");
    } catch (const std::exception& e) {
      logprintf("threadpool::Worker: a completion routine failed: %s\n", e.what());
    }
  }
  {
    platform::lockguard lock(s->mu);
    --s->running;
  }
  s->ended.notifyall();
  return 0;
}

}  // namespace

bool init(uint32_t workers) {
  if (workers > 64) {
    logprintf("threadpool::init: n > 64 not allowed.\n");
    return false;
  }
  state& st = pool();
  try {
    st.s = std::make_shared<shared>();
    st.io = aio::engine::create(st.s->port);
    if (st.io->type() != aio::engine::kind::pread)
      st.copies = aio::engine::create(st.s->port, aio::engine::kind::pread);
    st.threads.reserve(workers);
  } catch (const std::bad_alloc& e) {
    logprintf("threadpool::init bad alloc. %s\n", e.what());
    st.copies.reset();
    st.io.reset();
    st.s.reset();
    return false;
  }
  shared& sh = *st.s;
  for (uint32_t i = 0; i < workers; ++i) {
    try {
      {
        platform::lockguard lock(sh.mu);
        ++sh.running;
      }
      // A worker that fails still counts itself out, so that deinit does not wait for it.
      st.threads.push_back(platform::startthread(
          "threadpool::Worker", [s = st.s] { Worker(s); },
          [s = st.s] {
            {
              platform::lockguard lock(s->mu);
              --s->running;
            }
            s->ended.notifyall();
          }));
    } catch (const std::system_error& e) {
      {
        platform::lockguard lock(sh.mu);
        --sh.running;
      }
      logprintf("threadpool::init: CT failed, le = %d\n", e.code().value());
      return false;
    }
  }
  logprintf("threadpool::init: initializing %d workers.\n", int(workers));
  return true;
}

bool deinit(std::chrono::milliseconds wait) {
  state& st = pool();
  if (!st.s) {
    logprintf("threadpool::deinit... complete\n");
    return true;
  }
  // Reads still in flight reach the port before the stop packets, so their routines run.
  if (st.io) st.io->stop();
  if (st.copies) st.copies->stop();
  for (size_t i = 0; i < st.threads.size(); ++i) {
    if (!st.s->port.post({0, stopkey, nullptr, 0}))
      logprintf("threadpool::deinit: PQCS failed, le=%d\n", ESHUTDOWN);
  }
  bool finished;
  {
    shared& sh = *st.s;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    platform::uniquelock lock(sh.mu);
    while (sh.running != 0 && sh.ended.waituntil(lock, deadline) != std::cv_status::timeout) {
    }
    finished = sh.running == 0;
  }
  if (!finished) logprintf("threadpool::deinit: WFMO timedout\n");
  st.s->port.close();
  for (auto& t : st.threads) {
    if (finished)
      t.join();
    else
      t.detach();  // ends at its next dequeue, on the closed port
  }
  st.threads.clear();
  st.copies.reset();
  st.io.reset();
  st.s.reset();
  logprintf("threadpool::deinit... complete\n");
  return finished;
}

int read(aio::handle& h, void* buf, uint32_t len, completioncontext* context) {
  return aio::read(h, buf, len, &context->ov);
}

int post(completioncontext* context) {
  state& st = pool();
  if (!st.s || !context) return ESHUTDOWN;
  return st.s->port.post({0, volumekey, context, 0}) ? 0 : ESHUTDOWN;
}

uint32_t workers() {
  state& st = pool();
  if (!st.s) return 0;
  shared& sh = *st.s;
  platform::lockguard lock(sh.mu);
  return sh.running;
}

}  // namespace threadpool

namespace thread::pool {

bool atach(aio::handle& h, bool frommemory) {
  auto& st = threadpool::pool();
  aio::engine* e = frommemory && st.copies ? st.copies.get() : st.io.get();
  if (!e || !e->attach(h, threadpool::volumekey)) {
    logprintf("thread::pool::atach: CIoCP failed, le=%d\n", EINVAL);
    return false;
  }
  return true;
}

}  // namespace thread::pool

namespace iocp {

namespace {
std::atomic<size_t> budget{defaultbudget};
std::atomic<size_t> heldbytes{0};
}  // namespace

void setbudget(size_t bytes) {
  budget.store(std::max(bytes, roomfloor), std::memory_order_relaxed);
}
void hold(size_t bytes) {
  heldbytes.fetch_add(bytes, std::memory_order_relaxed);
}
void release(size_t bytes) {
  heldbytes.fetch_sub(bytes, std::memory_order_relaxed);
}
size_t held() {
  return heldbytes.load(std::memory_order_relaxed);
}
size_t roombytes() {
  return held() > budget.load(std::memory_order_relaxed) ? roomfloor : backlogbytes;
}

std::unique_ptr<platform::completionport> create() {
  auto port =
      std::unique_ptr<platform::completionport>(new (std::nothrow) platform::completionport);
  if (!port) logprintf("iocp::create: failed, le = %d\n", ENOMEM);
  return port;
}

bool post(platform::completionport& port, uintptr_t key, uint32_t bytes, void* context) {
  if (port.post({bytes, key, context, 0})) return true;
  logprintf("iocp::post: le %d; key = %d; t = %d\n", ESHUTDOWN, int(key), int(bytes));
  return false;
}

bool get(platform::completionport& port, uint32_t* bytes, uintptr_t* key, void** context) {
  platform::packet p;
  if (!port.get(p)) {
    logprintf("iocp::get: le %d\n", ESHUTDOWN);
    return false;
  }
  *bytes = p.bytes;
  *key = p.key;
  *context = p.context;
  return true;
}

}  // namespace iocp

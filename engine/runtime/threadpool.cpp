#include "engine/runtime/threadpool.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace runtime {

namespace threadpool {
namespace {

// The reads that wait for a worker, one queue per caller (completioncontext::caller), taken
// in turn: a caller whose calls each cost a lot (a pattern that is slow to match) gets one
// turn in as many as there are callers waiting, and no more, however many calls it makes;
// the reads of one caller's calls queue behind each other, first in first out.
class turns {
 public:
  // Queues p under its caller.
  void push(const platform::packet& p) NV_REQUIRES(mu) {
    const uint64_t caller = p.context ? static_cast<completioncontext*>(p.context)->caller : 0;
    std::deque<platform::packet>& q = waiting[caller];
    if (q.empty()) order.push_back(caller);
    q.push_back(p);
    ++queued;
  }
  // Whether the spare would take a read now (see pop): only then is it woken.
  bool forspare() const NV_REQUIRES(mu) {
    if (busy < workers) return false;
    for (uint64_t c : order)
      if (!running.count(c)) return true;
    return false;
  }
  // The next read for a worker: the caller's whose turn it is. The spare takes a read only
  // while every worker runs one, and only of a caller with none running, the first such in
  // turn. False when there is none. Workers are counted from their start, not from their first
  // wait, so that the spare never takes for busy a worker that has not yet asked.
  bool pop(platform::packet& out, uint64_t& caller, bool spare) NV_REQUIRES(mu) {
    if (spare && busy < workers) return false;
    for (size_t i = 0; i < order.size(); ++i) {
      const uint64_t c = order[i];
      if (spare && running.count(c)) continue;
      std::deque<platform::packet>& q = waiting[c];
      out = q.front();
      q.pop_front();
      --queued;
      order.erase(order.begin() + ptrdiff_t(i));
      if (q.empty())
        waiting.erase(c);
      else
        order.push_back(c);  // its next read after the other callers' turns
      ++running[c];
      if (!spare) ++busy;
      caller = c;
      return true;
    }
    return false;
  }
  void finished(uint64_t caller, bool spare) NV_REQUIRES(mu) {
    if (!spare) --busy;
    auto it = running.find(caller);
    if (it != running.end() && --it->second == 0) running.erase(it);
  }

  platform::mutex mu;
  // A worker takes any read waiting, so a read queued wakes one worker; the spare is woken only
  // when it may take one (forspare), or the feed ends, or the workers' count changes.
  platform::condvar changed;               // for the workers
  platform::condvar spare;                 // for the spare
  bool closing NV_GUARDED_BY(mu) = false;  // the feed has ended: no more reads come
  size_t queued NV_GUARDED_BY(mu) = 0;
  uint32_t workers NV_GUARDED_BY(mu) = 0;  // worker threads (not the spare) started and not ended
  uint32_t busy NV_GUARDED_BY(mu) = 0;     // of them, those running a read

 private:
  std::map<uint64_t, std::deque<platform::packet>> waiting NV_GUARDED_BY(mu);
  std::deque<uint64_t> order NV_GUARDED_BY(mu);  // callers with reads waiting, in turn
  std::map<uint64_t, uint32_t> running NV_GUARDED_BY(mu);
};

// What the workers share. Kept alive by each worker too, so one that outlives a timed-out
// deinit still finds its port (closed) and ends.
struct shared {
  platform::completionport port;
  turns queue;
  platform::mutex mu;
  platform::condvar ended;
  uint32_t running NV_GUARDED_BY(mu) = 0;  // threads: feeder, workers and spare
  uint32_t workers NV_GUARDED_BY(mu) = 0;  // of them, the workers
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

// A worker is counted for the spare from before its thread starts until it ends.
void countworker(shared* s, bool more) {
  {
    platform::lockguard lock(s->queue.mu);
    if (more)
      ++s->queue.workers;
    else
      --s->queue.workers;
  }
  s->queue.changed.notifyall();
  s->queue.spare.notifyall();
}

void leave(shared* s, bool worker) {
  if (worker) countworker(s, false);
  {
    platform::lockguard lock(s->mu);
    --s->running;
    if (worker) --s->workers;
  }
  s->ended.notifyall();
}

// No more reads come: the workers end once none waits.
void closefeed(shared* s) {
  {
    platform::lockguard lock(s->queue.mu);
    s->queue.closing = true;
  }
  s->queue.changed.notifyall();
  s->queue.spare.notifyall();
}

// Moves what completes on the port into the callers' queues, until the stop packet (deinit
// posts it after the reads in flight) or the port's close.
void Feeder(std::shared_ptr<shared> owned) {
  shared* s = owned.get();
  platform::packet p;
  while (s->port.get(p)) {
    if (p.key == stopkey && p.error == 0) break;
    if (!p.context) {
      logprintf("threadpool::Worker: GQCS: error %d\n", p.error);
      continue;
    }
    bool spare;
    {
      platform::lockguard lock(s->queue.mu);
      s->queue.push(p);
      spare = s->queue.forspare();
    }
    s->queue.changed.notifyone();
    if (spare) s->queue.spare.notifyone();
  }
  closefeed(s);
  leave(s, false);
}

// Runs the reads of the callers in turn until the feed has ended and nothing waits. The spare
// runs only the reads of callers that have none running: however many workers one caller's
// slow reads hold, another caller's search goes on.
void Worker(std::shared_ptr<shared> owned, bool spare) {
  shared* s = owned.get();
  uint32_t tid = uint32_t(syscall(SYS_gettid));
  platform::packet p;
  uint64_t caller = 0;
  bool ran = false;
  platform::condvar& wake = spare ? s->queue.spare : s->queue.changed;
  for (;;) {
    {
      platform::uniquelock lock(s->queue.mu);
      // The read just run is finished in the same hold of the lock as the next is taken: its
      // caller, if it has more waiting, never looks idle to the spare in between.
      if (ran) s->queue.finished(caller, spare);
      bool got;
      while (!(got = s->queue.pop(p, caller, spare)) &&
             !(s->queue.closing && (spare || s->queue.queued == 0))) {
        wake.wait(lock);
      }
      ran = got;
      // With this worker busy again, the spare may take a read of a caller with none running.
      if (!spare && s->queue.forspare()) s->queue.spare.notifyone();
    }
    if (!ran) break;
    auto* ctx = static_cast<completioncontext*>(p.context);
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
  leave(s, !spare);
}

// Starts one of the pool's threads; failed (logged) when the system gives none.
status start(state& st, void (*body)(std::shared_ptr<shared>, bool), bool spare, bool worker) {
  shared& sh = *st.s;
  try {
    {
      platform::lockguard lock(sh.mu);
      ++sh.running;
      if (worker) ++sh.workers;
    }
    if (worker) countworker(&sh, true);
    // A thread that fails still counts itself out, so that deinit does not wait for it; a
    // failed feeder closes the feed, so that the workers end too.
    const bool feeder = !spare && !worker;
    st.threads.push_back(platform::startthread(
        feeder ? "threadpool::Feeder" : "threadpool::Worker",
        [body, s = st.s, spare] { body(s, spare); },
        [s = st.s, feeder, worker] {
          if (feeder) closefeed(s.get());
          leave(s.get(), worker);
        }));
  } catch (const std::system_error& e) {
    {
      platform::lockguard lock(sh.mu);
      --sh.running;
      if (worker) --sh.workers;
    }
    if (worker) countworker(&sh, false);
    logprintf("threadpool::init: CT failed, le = %d\n", e.code().value());
    return errnostatus(statuscode::failed, "a pool thread cannot be started", e.code().value());
  }
  return status::fine();
}

}  // namespace

status init(uint32_t workers) {
  if (workers > 64) {
    logprintf("threadpool::init: n > 64 not allowed.\n");
    return {statuscode::badargument, "at most 64 pool workers, not " + std::to_string(workers)};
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
    return {statuscode::nomemory, "no memory for the thread pool"};
  }
  auto feeder = [](std::shared_ptr<shared> s, bool) { Feeder(std::move(s)); };
  if (status s = start(st, feeder, false, false); !s.ok()) return s;
  if (status s = start(st, Worker, /*spare=*/true, false); !s.ok()) return s;
  for (uint32_t i = 0; i < workers; ++i)
    if (status s = start(st, Worker, false, true); !s.ok()) return s;
  logprintf("threadpool::init: initializing %d workers.\n", int(workers));
  return status::fine();
}

status deinit(std::chrono::milliseconds wait) {
  state& st = pool();
  if (!st.s) {
    logprintf("threadpool::deinit... complete\n");
    return status::fine();
  }
  // Reads still in flight reach the port before the stop packet, so their routines run: the
  // feeder queues them, and the workers end once none waits.
  if (st.io) st.io->stop();
  if (st.copies) st.copies->stop();
  if (!st.s->port.post({0, stopkey, nullptr, 0}))
    logprintf("threadpool::deinit: PQCS failed, le=%d\n", ESHUTDOWN);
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
  if (!finished)
    return {statuscode::failed,
            "a pool worker had not ended after " + std::to_string(wait.count()) + " ms"};
  return status::fine();
}

status read(aio::handle& h, void* buf, uint32_t len, completioncontext* context) {
  if (!context) return {statuscode::badargument, "a read without its context"};
  if (int e = aio::read(h, buf, len, &context->ov); e != 0)
    return errnostatus(statuscode::failed, "the read cannot be started", e);
  return status::fine();
}

status post(completioncontext* context) {
  state& st = pool();
  if (!context) return {statuscode::badargument, "a read without its context"};
  if (!st.s || !st.s->port.post({0, volumekey, context, 0}))
    return errnostatus(statuscode::failed, "the thread pool does not run", ESHUTDOWN);
  return status::fine();
}

uint32_t workers() {
  state& st = pool();
  if (!st.s) return 0;
  shared& sh = *st.s;
  platform::lockguard lock(sh.mu);
  return sh.workers;
}

}  // namespace threadpool

namespace threadpool {

status atach(aio::handle& h, bool frommemory) {
  auto& st = runtime::threadpool::pool();
  aio::engine* e = frommemory && st.copies ? st.copies.get() : st.io.get();
  if (!e) {
    logprintf("thread::pool::atach: CIoCP failed, le=%d\n", EINVAL);
    return {statuscode::failed, "the thread pool does not run"};
  }
  if (!e->attach(h, runtime::threadpool::volumekey)) {
    logprintf("thread::pool::atach: CIoCP failed, le=%d\n", EINVAL);
    return {statuscode::failed, "the handle cannot be attached to the thread pool"};
  }
  return status::fine();
}

}  // namespace threadpool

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

}  // namespace runtime

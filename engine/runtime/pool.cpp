#include "engine/runtime/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/lock.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace runtime {

namespace pool {
namespace {

struct state {
  platform::mutex mu;
  platform::condvar returned;  // signalled by free, so waiters wake without polling
  std::vector<void*> freestack NV_GUARDED_BY(mu);
  std::atomic<int32_t> inuse{0};  // changed under mu, read anywhere
  std::atomic<uint32_t> max{0};
  std::atomic<uint32_t> waiting{0};  // in alloc or deinit, for chunks to come back
  // The release of idle chunks: the releaser waits on lastback for the last chunk out to come
  // back, then for idle more to pass without any going out.
  platform::condvar lastback;
  std::chrono::milliseconds idle NV_GUARDED_BY(mu){0};
  std::chrono::steady_clock::time_point idlesince NV_GUARDED_BY(mu);
  bool stopping NV_GUARDED_BY(mu) = false;
  std::thread releaser;  // started by init, joined by deinit
};

state& pool() {
  static state s;
  return s;
}

// Null (logged) when the system refuses memory: the read that wanted the chunk fails, not the
// service. alloc calls it under mu, so that two allocations cannot both pass the check against
// max before either counts its chunk.
void* makechunk() {
  // Populated at once: faulting the pages in one by one on the first read into the chunk
  // costs several times more, most of all under virtualization.
  void* p = mmap(nullptr, chunksize, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) {
    int e = errno;
    logprintf("memory::pool::alloc: VA failed, le=%d\n", e);
    return nullptr;
  }
  return p;
}

void releaseidle() {
  state& s = pool();
  platform::uniquelock lock(s.mu);
  while (!s.stopping) {
    if (s.inuse.load() != 0 || s.freestack.empty() || s.idle.count() == 0) {
      s.lastback.wait(lock);
      continue;
    }
    const auto due = s.idlesince + s.idle;
    if (std::chrono::steady_clock::now() < due) {
      s.lastback.waituntil(lock, due);
      continue;
    }
    // Unmapped outside the lock: a scan starting meanwhile makes chunks of its own.
    std::vector<void*> gone;
    gone.swap(s.freestack);
    lock.unlock();
    for (void* chunk : gone) munmap(chunk, chunksize);
    lock.lock();
  }
}

}  // namespace

void init(uint32_t min, uint32_t max, std::chrono::milliseconds idle) {
  state& s = pool();
  s.max = max;
  for (uint32_t i = 0; i < min; ++i) {
    platform::lockguard lock(s.mu);
    void* chunk = makechunk();
    if (!chunk) break;  // the rest are made on demand
    s.freestack.push_back(chunk);
  }
  {
    platform::lockguard lock(s.mu);
    s.idle = idle;
    s.idlesince = std::chrono::steady_clock::now();
    s.stopping = false;
  }
  if (idle.count() > 0 && !s.releaser.joinable()) {
    try {
      s.releaser = platform::startthread("memory::pool::release", releaseidle);
    } catch (const std::system_error& e) {
      logprintf("memory::pool::init: idle chunks are kept: no thread, le=%d\n", e.code().value());
    }
  }
  logprintf("memory::pool::init: sz=%d, min=%d, max=%d\n", int(chunksize), int(min), int(max));
}

void* alloc() {
  state& s = pool();
  platform::uniquelock lock(s.mu);
  if (s.inuse.load() > int32_t(s.max.load())) {
    s.waiting.fetch_add(1);
    while (s.inuse.load() > int32_t(s.max.load())) s.returned.wait(lock);
    s.waiting.fetch_sub(1);
  }
  void* chunk;
  if (!s.freestack.empty()) {
    chunk = s.freestack.back();
    s.freestack.pop_back();
  } else {
    chunk = makechunk();
    if (!chunk) return nullptr;
  }
  s.inuse.fetch_add(1);
  return chunk;
}

void free(void* chunk) {
  state& s = pool();
  bool last;
  {
    platform::lockguard lock(s.mu);
    s.freestack.push_back(chunk);
    last = s.inuse.fetch_sub(1) == 1;
    if (last) s.idlesince = std::chrono::steady_clock::now();
  }
  s.returned.notifyall();
  if (last) s.lastback.notifyall();
}

void deinit() {
  state& s = pool();
  platform::uniquelock lock(s.mu);
  if (s.inuse.load() > 0) {
    s.waiting.fetch_add(1);
    while (s.inuse.load() > 0) s.returned.wait(lock);
    s.waiting.fetch_sub(1);
  }
  for (void* chunk : s.freestack) munmap(chunk, chunksize);
  s.freestack.clear();
  s.freestack.shrink_to_fit();
  s.stopping = true;
  lock.unlock();
  s.lastback.notifyall();
  if (s.releaser.joinable()) s.releaser.join();
  logprintf("memory::pool::deinit: complete\n");
}

int32_t inuse() {
  return pool().inuse.load();
}
uint32_t max() {
  return pool().max.load();
}

uint32_t waiting() {
  return pool().waiting.load();
}

uint32_t idle() {
  state& s = pool();
  platform::lockguard lock(s.mu);
  return uint32_t(s.freestack.size());
}

}  // namespace pool

}  // namespace runtime

#include "engine/runtime/pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/lock.h"
#include "platform/log.h"

namespace memory::pool {
namespace {

struct state {
  platform::mutex mu;
  platform::condvar returned;  // signalled by free, so waiters wake without polling
  std::vector<void*> freestack NV_GUARDED_BY(mu);
  std::atomic<int32_t> inuse{0};  // changed under mu, read anywhere
  std::atomic<uint32_t> max{0};
  std::atomic<uint32_t> waiting{0};  // in alloc or deinit, for chunks to come back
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

}  // namespace

void init(uint32_t min, uint32_t max) {
  state& s = pool();
  s.max = max;
  for (uint32_t i = 0; i < min; ++i) {
    platform::lockguard lock(s.mu);
    void* chunk = makechunk();
    if (!chunk) break;  // the rest are made on demand
    s.freestack.push_back(chunk);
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
  {
    platform::lockguard lock(s.mu);
    s.freestack.push_back(chunk);
    s.inuse.fetch_sub(1);
  }
  s.returned.notifyall();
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
  lock.unlock();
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

}  // namespace memory::pool

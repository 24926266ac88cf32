// The process's pool of 1 MiB read buffers ("chunks").
//
// Chunks are page-aligned anonymous mappings, so direct (unbuffered) reads can fill them.
// Returned chunks are reused last in, first out (the warmest goes out first). Once no chunk has
// been out for a while (idle), the pool gives its idle chunks back to the system: between scans
// a service holds none of them, and a scan that follows another closely finds them ready.
// alloc throttles: while more than max chunks are out it waits for one to come back.
#pragma once

#include <chrono>
#include <cstdint>

namespace runtime {

namespace pool {

inline constexpr uint32_t chunksize = 1 << 20;

// Makes min chunks up front and sets the limit; idle chunks are released once no chunk has
// been out for idle (zero: only by deinit). Called once at start-up, before any alloc.
void init(uint32_t min, uint32_t max,
          std::chrono::milliseconds idle = std::chrono::milliseconds::zero());
// A chunk of chunksize bytes, or null (logged) when the system refuses memory. Waits while
// more than max chunks are out. Any thread. A caller must not wait here while it holds a chunk
// whose return depends on its own progress: with every chunk out held so, nothing comes back.
void* alloc();
// Returns a chunk from alloc. Any thread.
void free(void* chunk);
// Waits until every chunk is back, then releases them all and ends the release of idle
// chunks. Teardown only.
void deinit();

// Readable without the lock.
int32_t inuse();
uint32_t max();
// Chunks held idle; for tests and logs.
uint32_t idle();
// Callers waiting in alloc or deinit for chunks to come back; for tests.
uint32_t waiting();

}  // namespace pool

}  // namespace runtime

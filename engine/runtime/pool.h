// The process's pool of 1 MiB read buffers ("chunks").
//
// Chunks are page-aligned anonymous mappings, so direct (unbuffered) reads can fill them.
// Returned chunks are reused last in, first out (the warmest goes out first) and given back to
// the system only by deinit. alloc throttles: while more than max chunks are out it waits for
// one to come back.
#pragma once

#include <cstdint>

namespace memory::pool {

inline constexpr uint32_t chunksize = 1 << 20;

// Makes min chunks up front and sets the limit. Called once at start-up, before any alloc.
void init(uint32_t min, uint32_t max);
// A chunk of chunksize bytes; never null (the process ends if the system refuses memory).
// Waits while more than max chunks are out. Any thread.
void* alloc();
// Returns a chunk from alloc. Any thread.
void free(void* chunk);
// Waits until every chunk is back, then releases them all. Teardown only.
void deinit();

// Readable without the lock.
int32_t inuse();
uint32_t max();
// Chunks held idle; for tests and logs.
uint32_t idle();
// Waits while the chunks out have reached max: readers call it after alloc so that their
// reads in flight stay within the limit.
void waitbelowmax();

}  // namespace memory::pool

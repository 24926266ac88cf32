// Byte counts of clusters and the owner of malloc'd or aligned buffers, shared by the readers of
// a volume's records and streams.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace ntfs {

// clusters x size in bytes, held at the largest count instead of wrapping: a run list read from
// the volume may claim any count. size is never 0 (a volume's cluster size).
inline uint64_t bytesof(uint64_t clusters, uint64_t size) {
  return clusters > UINT64_MAX / size ? UINT64_MAX : clusters * size;
}

// Deleter of a buffer from std::malloc or std::aligned_alloc.
struct freer {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace ntfs

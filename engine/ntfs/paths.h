// The per-volume cache of directory paths that mft::construct fills.
//
// Each directory met on a parent chain is stored once with the text that precedes the names of
// its entries: "C:\Users\ann\" for a directory under the root, "C:\" for the root, the bare
// drive for a record that could not be read, and "C:<unknown>\" for a record without names
// (or one on a loop), which absorbs everything below it. A file's path is then one lookup and
// one append, however deep it lies.
//
// The pool threads of an enumeration look directories up all the time and add them rarely, so
// the map is split into shards, each behind a reader-writer lock: lookups of different
// directories never meet, and lookups of the same one share their lock. Entries are never
// changed or removed, and unordered_map keeps its elements in place, so a pointer handed out
// stays valid for the life of the cache.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

class ntfsvolume;

namespace mft {

struct dirprefix {
  std::u16string text;
  bool unknown = false;  // the chain did not reach the root: the entry's names are dropped
};

class pathcache {
 public:
  // The entry of a directory record, or null. Any thread.
  const dirprefix* find(uint64_t record) const;
  // Stores value unless the record already has an entry; returns the entry kept. Any thread.
  const dirprefix* insert(uint64_t record, dirprefix&& value);
  // Directories cached; for tests.
  size_t size() const;

 private:
  static constexpr size_t shards = 64;
  struct alignas(64) shard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint64_t, dirprefix> map;  // guarded by mu
  };
  const shard& of(uint64_t record) const { return shards_[(record * 0x9E3779B97F4A7C15ull) >> 58]; }
  shard& of(uint64_t record) { return shards_[(record * 0x9E3779B97F4A7C15ull) >> 58]; }

  std::array<shard, shards> shards_;
};

// The cached prefix of directory record dir, climbing and caching its chain on a miss.
const dirprefix* prefixof(ntfsvolume& v, uint64_t dir);

}  // namespace mft

// The per-volume cache of directory paths that ntfs::construct fills.
//
// Each directory met on a parent chain is stored once with the text that precedes the names of
// its entries: "C:\Users\ann\" for a directory under the root, "C:\" for the root, the bare
// drive for a record that could not be read, "C:<unknown>\" for a record without names (or one
// on a loop), and "C:<too long>\" for a directory whose path would pass maxpath units; the
// last two absorb everything below them. A directory whose parent reference names a record
// reused since (or one that is not a folder) hangs from "C:\<orphan>\" instead, its name
// kept. A file's path is then one lookup and one append, however deep it lies, and no path is
// longer than maxpath units plus one name (a file whose own name takes it past maxpath is
// reported as "C:<too long>\name").
//
// The text held is bounded: once the cache holds textbudget units, a directory keeps only its
// own name and a pointer to its parent's entry, and its paths are put together by walking up.
// Memory then grows with the directories, never with the square of their depth.
//
// The pool threads of an enumeration look directories up all the time and add them rarely, so
// the map is split into shards, each behind a reader-writer lock: lookups of different
// directories never meet, and lookups of the same one share their lock. Entries are never
// changed or removed, and unordered_map keeps its elements in place, so a pointer handed out
// stays valid for the life of the cache.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "platform/lock.h"

namespace ntfs {

class ntfsvolume;

// The longest path reported whole, in UTF-16 units: the longest an NTFS path can be.
inline constexpr size_t maxpath = 32767;
// Units of prefix text a cache holds whole before it keeps only names.
inline constexpr size_t textbudget = size_t{32} << 20;

// What a directory's record said when its entry was made: a reference to it (a child's
// $FILE_NAME) is checked against this, since a record number alone may name a later file.
struct recordstate {
  uint16_t sequence = 0;
  bool inuse = false;
  bool folder = false;
  bool checked = false;  // false: the record could not be read, or lies on a loop; any reference
                         // is taken as it stands
};

// Whether a reference whose sequence number is sequence names the record state describes, as
// a folder: the same record in use, or the same folder deleted since (deletion raises the
// record's sequence by one, skipping 0). A record reused since, or one that is not a folder,
// is someone else: the child is an orphan. A reference of sequence 0 is taken as it stands.
inline bool holds(const recordstate& state, uint16_t sequence) {
  // Sequence 0 is no record's once it is used: a reference carrying it asks for no check.
  if (!state.checked || sequence == 0) return true;
  if (!state.folder) return false;
  if (state.inuse) return state.sequence == sequence;
  const uint16_t raised = sequence == 0xFFFF ? 1 : uint16_t(sequence + 1);
  return state.sequence == raised;
}

struct dirprefix {
  // The prefix; when up is set, only this directory's part of it ("name\").
  std::u16string text;
  const dirprefix* up = nullptr;  // the parent's entry, when text is not the whole prefix
  size_t length = 0;              // units of the whole prefix
  bool unknown = false;  // the chain did not reach the root, or ran too long: names are dropped
  recordstate state;     // of the directory's own record
};

class pathcache {
 public:
  // The entry of a directory record, or null. Any thread.
  const dirprefix* find(uint64_t record) const;
  // Stores value unless the record already has an entry; returns the entry kept. Any thread.
  const dirprefix* insert(uint64_t record, dirprefix&& value);
  // Directories cached; for tests.
  size_t size() const;
  // Units of text the entries hold. Any thread.
  size_t units() const { return units_.load(std::memory_order_relaxed); }
  // Units held before entries keep only their names (textbudget); for tests, before use.
  size_t budget() const { return budget_; }
  void limit(size_t units) { budget_ = units; }

 private:
  std::atomic<size_t> units_{0};
  size_t budget_ = textbudget;
  static constexpr size_t shards = 64;
  struct alignas(64) shard {
    mutable platform::sharedmutex mu;
    std::unordered_map<uint64_t, dirprefix> map NV_GUARDED_BY(mu);
  };
  const shard& of(uint64_t record) const { return shards_[(record * 0x9E3779B97F4A7C15ull) >> 58]; }
  shard& of(uint64_t record) { return shards_[(record * 0x9E3779B97F4A7C15ull) >> 58]; }

  std::array<shard, shards> shards_;
};

// The cached prefix of directory record dir, climbing and caching its chain on a miss. Memory
// running out throws to the entry of the call or chunk. The entry is the record's whatever
// references it:
// a child's reference is checked with holds (parentof does both).
const dirprefix* prefixof(ntfsvolume& v, uint64_t dir);

// The prefix of the folder a $FILE_NAME's parent reference names: the record's entry when the
// reference holds for it, else the orphan marker "C:\<orphan>\" (an entry of its own, never a
// record's). A climb checks every link the same way, so a deleted folder whose own parent was
// reused hangs from the marker with its name ("C:\<orphan>\old folder\"). Memory running out
// throws, as for prefixof.
const dirprefix* parentof(ntfsvolume& v, uint64_t reference);

// Caches directory record dir from its names as an enumeration has decoded them (its own, not
// read again): what a climb to it would cache, its parent's prefix found or climbed to first.
// An enumeration that reports every record learns each directory as it passes, so that the
// files below it find it without reading its record singly. Any thread.
void learn(ntfsvolume& v, uint64_t dir, const recordstate& state,
           const std::vector<names::filename>& names);

// Puts the path of name (in host order) under prefix p into path and returns the units before
// the name. The common case inline: assign and append, no unit of the path written twice.
size_t assembleslow(ntfsvolume& v, const dirprefix& p, std::u16string_view name,
                    std::u16string& path);
inline size_t assemble(ntfsvolume& v, const dirprefix& p, std::u16string_view name,
                       std::u16string& path) {
  if (p.up || p.text.size() + name.size() > maxpath) return assembleslow(v, p, name, path);
  path.reserve(p.text.size() + name.size());
  path.assign(p.text);
  path.append(name);
  return p.text.size();
}

// The full path of the entry whose chosen $FILE_NAME is name: the drive, the names of the
// directories from the root down (each directory contributes its longest name), name.
// parent receives the low 48 bits of the name's parent reference. A climb that cannot read a
// record gives the drive then the names found so far; one that meets a record without names,
// loops, or runs deeper than 16384 directories gives the drive, "<unknown>\", then name (also
// when memory runs out); a path longer than 32,767 units gives the drive, "<too long>\", then
// name; a name whose folder chain meets a parent reference that names a record reused since
// (or not a folder) gives "C:\<orphan>\", the names below that link, then name (paths.h). Each
// directory's path is cached in the volume, so a directory is read about once. Any thread.
std::u16string construct(ntfsvolume& v, const names::filename& name, uint64_t* parent);
// The same into a caller's buffer (no allocation once it has grown).
void construct(ntfsvolume& v, const names::filename& name, std::u16string& path, uint64_t& parent);

}  // namespace ntfs

// A record's file names and its size by the size rule, from the record itself or through the
// extension records its $ATTRIBUTE_LIST names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/ntfs/attributes.h"

namespace ntfs {

class ntfsvolume;
class scanstate;

// A record's $FILE_NAME values in record order. When the base record holds none, those of the
// records its $ATTRIBUTE_LIST names, in list order (files with many links keep every name in
// extension records). The names point into the record or into arena.
struct namelist {
  std::vector<names::filename> names;
  std::vector<uint8_t> arena;
};

// Fills out with the names of the record whose attributes are map (number is its own record
// number, ~0 when unknown; extension records whose base reference names another record are
// skipped). Reads at most 4,096 list entries and 1,024 extension records, and keeps only the
// $FILE_NAME values in the arena; an arena or name vector that grew past 64 KiB or 1,024
// names is given back on the next call. Whether it found any. Memory running out throws
// bad_alloc to the entry of the call or chunk, which fails as a whole: no name is left out
// unsaid.
bool filenames(ntfsvolume& v, uint64_t number, const attributemap& map, namelist& out);

// What the size rule and the names need of a record, gathered on the way through its
// attributes: whether it holds an unnamed $DATA and that stream's size (a resident value's
// length, or the first non-resident extent's data size), and its first $ATTRIBUTE_LIST.
struct recordparts {
  bool data = false;
  uint64_t datasize = 0;
  std::optional<attributes::attribute> list;
};
// filenames from the (fixed-up) record itself in a single walk of its attributes, which also
// gives map (attributes::get(record)) and parts: the attributes decoded once, as the enumeration
// does for every record. What the $ATTRIBUTE_LIST's read loses goes to the call's state.
bool filenames(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
               std::span<const uint8_t> record, attributemap& map, namelist& out,
               recordparts& parts);
// The size rule: the first non-zero data size among the names; else the unnamed $DATA of the
// record; else the same through the records its $ATTRIBUTE_LIST names (what that list's read
// loses goes to state); else 0. Memory running out throws to the entry of the call or chunk: a
// size of 0 is never said for it.
uint64_t filesize(ntfsvolume& v, ntfs::scanstate& state, uint64_t number, const recordparts& parts,
                  std::span<const names::filename> names);

}  // namespace ntfs

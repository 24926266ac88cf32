// A record's names and size, from the record or through its attribute list.
#include "engine/ntfs/filenames.h"

#include <algorithm>
#include <new>

#include "engine/ntfs/content.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/volume.h"
#include "platform/log.h"

namespace ntfs {

namespace {

// An attribute list naming more than this is not one the file system writes (a file has at
// most 1024 links).
constexpr size_t listedmax = 4096;
// Extension records read for one file's names: one per link at the most.
constexpr size_t namerecordsmax = 1024;
// The bytes of a $FILE_NAME value that can matter: the fixed part and 255 units of name.
constexpr size_t filenamemax = layout::filename::name + 2 * 255;
// A name arena larger than this is given back rather than kept for the next record.
constexpr size_t arenakeep = 64u << 10;
constexpr size_t nameskeep = 1024;
constexpr uint64_t unknownnumber = ~uint64_t{0};

}  // namespace

namespace {

// Every name lives in extension records. Each listed $FILE_NAME value is copied out of its
// record into the arena, a record read once however many names it holds, and the names are
// then taken in list order. Memory: the listed entries and the values, not whole records.
bool listednames(ntfsvolume& v, ntfs::scanstate& state, uint64_t number, const attributemap& map,
                 const attributes::attribute& list, ntfs::namelist& out) {
  struct wanted {
    uint64_t record;
    uint16_t id;
    uint32_t order;     // place in the list
    bool seen = false;  // the record's first attribute of that id was met
    uint32_t at = 0;    // the value in the arena
    uint32_t length = 0;
  };
  std::vector<wanted> want;
  walklist(v, state, list, [&](const listentry& e) {
    if (e.type != typecode::filename) return true;
    want.push_back({e.recordnumber(), e.id, uint32_t(want.size())});
    return want.size() < listedmax;
  });
  auto byplace = [](const wanted& a, const wanted& b) {
    return a.record != b.record ? a.record < b.record
           : a.id != b.id       ? a.id < b.id
                                : a.order < b.order;
  };
  std::sort(want.begin(), want.end(), byplace);
  std::vector<uint8_t> buffer(v.recordsize());
  size_t records = 0;
  for (size_t i = 0, j; i < want.size(); i = j) {
    const uint64_t record = want[i].record;
    for (j = i; j < want.size() && want[j].record == record;) ++j;
    attributemap m = map;
    if (record != number) {
      if (++records > namerecordsmax) {
        logprintf("mft::filenames: record %llu names more than %zu records\n",
                  static_cast<unsigned long long>(number), namerecordsmax);
        break;
      }
      recordheader h;
      if (!readrecord(v, record, buffer).ok() || !ntfs::header(buffer, h)) continue;
      if (number != unknownnumber && ntfs::recordnumber(h.basereference) != number) continue;
      m = attributes::get(buffer);
    }
    for (const attributes::attribute& a : m) {
      if (a.type != typecode::filename) continue;
      auto first = want.begin() + i, last = want.begin() + j;
      auto it = std::lower_bound(first, last, a.id,
                                 [](const wanted& w, uint16_t id) { return w.id < id; });
      if (it == last || it->id != a.id || it->seen) continue;
      const size_t length = a.nonresident ? 0 : std::min(a.value.size(), filenamemax);
      const size_t at = out.arena.size();
      out.arena.insert(out.arena.end(), a.value.begin(), a.value.begin() + length);
      for (; it != last && it->id == a.id; ++it) {
        it->seen = true;
        it->at = uint32_t(at);
        it->length = uint32_t(length);
      }
    }
  }
  std::sort(want.begin(), want.end(),
            [](const wanted& a, const wanted& b) { return a.order < b.order; });
  for (const wanted& w : want) {
    names::filename f;
    if (w.length && names::decode(std::span<const uint8_t>(out.arena).subspan(w.at, w.length), f))
      out.names.push_back(f);
  }
  return !out.names.empty();
}

}  // namespace

namespace {

// Readies a pool thread's namelist for the next record. What one hostile file made it grow to is
// not kept for the rest of the enumeration.
void startrecord(ntfs::namelist& out, ntfs::recordparts& parts) {
  if (out.arena.capacity() > arenakeep) std::vector<uint8_t>().swap(out.arena);
  if (out.names.capacity() > nameskeep) std::vector<names::filename>().swap(out.names);
  out.names.clear();
  out.arena.clear();
  // Not parts = {}: that writes an attribute whole, for every record.
  parts.data = false;
  parts.datasize = 0;
  parts.list.reset();
}

// Keeps what the names and the size need of one attribute.
struct collector {
  ntfs::namelist& out;
  ntfs::recordparts& parts;
  void operator()(const attributes::attribute& a) const {
    names::filename f;
    if (a.type == typecode::filename) {
      if (!a.nonresident && names::decode(a.value, f)) out.names.push_back(f);
    } else if (a.type == typecode::data) {
      if (!parts.data && !a.named()) {
        parts.data = true;
        parts.datasize = a.nonresident ? a.datasize : a.value.size();
      }
    } else if (a.type == typecode::attributelist) {
      if (!parts.list) parts.list = a;
    }
  }
};

bool endrecord(ntfsvolume& v, ntfs::scanstate& state, uint64_t number, const attributemap& map,
               ntfs::namelist& out, const ntfs::recordparts& parts) {
  if (!out.names.empty() || !parts.list) return !out.names.empty();
  return listednames(v, state, number, map, *parts.list, out);
}

}  // namespace

bool filenames(ntfsvolume& v, uint64_t number, const attributemap& map, namelist& out) {
  recordparts parts;
  startrecord(out, parts);
  collector take{out, parts};
  for (const attributes::attribute& a : map) take(a);
  ntfs::scanstate state;  // a list that cannot be read whole gives the names it holds
  return endrecord(v, state, number, map, out, parts);
}

bool filenames(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
               std::span<const uint8_t> record, attributemap& map, namelist& out,
               recordparts& parts) {
  startrecord(out, parts);
  map = attributes::walk(record, collector{out, parts});
  return endrecord(v, state, number, map, out, parts);
}

namespace {

// The size from the unnamed $DATA in the records an attribute list names.
uint64_t listedsize(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
                    const attributes::attribute& list) {
  uint64_t size = 0;
  std::vector<uint8_t> buffer(v.recordsize());
  walklist(v, state, list, [&](const listentry& e) {
    if (e.type != typecode::data || !e.name.empty() || e.recordnumber() == number) return true;
    if (!readrecord(v, e.recordnumber(), buffer).ok()) return true;
    for (const attributes::attribute& a : attributes::get(buffer)) {
      if (a.type != typecode::data || a.named()) continue;
      if (!a.nonresident) {
        size += a.value.size();
      } else {
        if (size == 0) size = a.datasize;
        break;
      }
    }
    return size == 0;
  });
  return size;
}

}  // namespace

uint64_t filesize(ntfsvolume& v, ntfs::scanstate& state, uint64_t number, const recordparts& parts,
                  std::span<const names::filename> names) {
  for (const names::filename& f : names)
    if (f.datasize) return f.datasize;
  uint64_t size = 0;
  if (parts.data) size = parts.datasize;
  const std::optional<attributes::attribute>& list = parts.list;
  if (size || !list) return size;
  return listedsize(v, state, number, *list);
}

}  // namespace ntfs

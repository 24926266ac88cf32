// Paths over a crafted $MFT: an ntfsvolume on an in-memory volume whose records 1..255 come from
// the input, the path of every record built as the enumeration builds it (the chosen name, then
// ntfs::construct through the directory cache), every record's directory prefix, a whole
// enumeration of the records in use and of the deleted ones, and each file found in use read
// alone (ntfs::describe), which must report it as the enumeration did.
//
// Input: records one after another, each a u8 record number (0, the $MFT itself, is skipped), a
// u16 length and that many bytes of the record as it reads after its update sequence is
// removed; the rest of the 1 KiB record is zero, and the update sequence is put back on before
// the record is stored, so mutations need not keep the block tails in step.
#include <cstring>

#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/filenames.h"
#include "engine/ntfs/memvolume_test.h"
#include "engine/ntfs/paths.h"
#include "engine/ntfs/scanstate.h"
#include "engine/runtime/pool.h"
#include "engine/search/memsearch_test.h"
#include "tests/fuzz/check.h"

namespace {

constexpr size_t recordsize = 1024;

bool startswith(std::u16string_view s, std::u16string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endswith(std::u16string_view s, std::u16string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Puts the update sequence on as the file system writes it, when the array has room in the
// first block; a record whose array does not fit is stored as it is and fails its fixups.
void protect(ntfs::fixture::bytes& r) {
  namespace l = ntfs::layout::record;
  size_t u = ntfs::le::load<uint16_t>(r.data() + l::usaoffset);
  size_t blocks = r.size() / l::blocksize;
  if (u % 2 || u < l::nextattributeid + 2 || u + 2 * (blocks + 1) > l::blocksize - 2) return;
  ntfs::fixture::record::protect(r, ntfs::le::load<uint16_t>(r.data() + u));
}

void checkprefix(ntfs::ntfsvolume& v, uint64_t n) {
  const ntfs::dirprefix* p = ntfs::prefixof(v, n);
  FUZZCHECK(p != nullptr);
  FUZZCHECK(startswith(p->text, v.drive()));
  if (p->unknown)
    FUZZCHECK(endswith(p->text, u"<unknown>\\") || endswith(p->text, u"<too long>\\"));
  else
    FUZZCHECK(p->text == v.drive() || endswith(p->text, u"\\"));
  FUZZCHECK(ntfs::prefixof(v, n) == p);  // cached: the same entry every time
}

// One volume for every input (a fresh one per input is mostly page faults): the records an input
// wrote are put back as they were after it.
ntfs::memvol::memvolume& volume() {
  static ntfs::memvol::memvolume* mv = [] {
    ntfs::memvol::shape s;
    s.clustersize = 4096;
    s.totalclusters = 128;
    s.mftlcn = 4;
    s.mft = {{64, 4}};  // 256 records
    s.storedclusters = 68;
    return new ntfs::memvol::memvolume(s);
  }();
  return *mv;
}

struct restore {
  ntfs::memvol::memvolume& mv;
  std::vector<std::pair<uint64_t, ntfs::fixture::bytes>> saved;
  void keep(uint64_t n) {
    const uint8_t* at = mv.reader.image.data() + mv.recordat(n);
    saved.emplace_back(n, ntfs::fixture::bytes(at, at + recordsize));
  }
  ~restore() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      std::memcpy(mv.reader.image.data() + mv.recordat(it->first), it->second.data(), recordsize);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  runtime::pool::init(1, 8);
  volume();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ntfs::memvol::memvolume& mv = volume();
  restore undo{mv, {}};

  for (size_t at = 0; size - at >= 3;) {
    uint8_t number = data[at];
    size_t length = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const uint8_t* bytes = data + at + 3;
    at += 3 + length;
    if (number == 0) continue;
    ntfs::fixture::bytes r(recordsize);
    std::memcpy(r.data(), bytes, std::min(length, recordsize));
    protect(r);
    undo.keep(number);
    std::memcpy(mv.reader.image.data() + mv.recordat(number), r.data(), recordsize);
  }

  std::unique_ptr<ntfs::ntfsvolume> v = mv.open();
  FUZZCHECK(v->loaded() && v->records() == 256);
  std::vector<uint8_t> buffer(recordsize);
  ntfs::namelist names;
  std::u16string path;
  for (uint64_t n = 0; n < v->records(); ++n) {
    if (!ntfs::readrecord(*v, n, buffer).ok()) continue;
    ntfs::attributemap map;
    ntfs::recordparts parts;
    ntfs::scanstate state;
    if (ntfs::filenames(*v, state, n, buffer, map, names, parts)) {
      FUZZCHECK(!names.names.empty());
      const ntfs::names::filename* chosen = &names.names.front();
      for (const ntfs::names::filename& f : names.names)
        if (&f != chosen && ntfs::names::prefer(*chosen, f)) chosen = &f;
      uint64_t parent = 0;
      ntfs::construct(*v, *chosen, path, parent);
      FUZZCHECK(parent == chosen->parentnumber());
      FUZZCHECK(startswith(path, v->drive()));
      FUZZCHECK(endswith(path, chosen->text()));
      ntfs::filesize(*v, state, n, parts, names.names);
    }
    checkprefix(*v, n);
  }

  for (int32_t flags : {0, int32_t(search::flagdeleted)}) {
    ntfs::memvol::query q;
    q.flags = flags;
    ntfs::memvol::outcome o = ntfs::memvol::enumerate(*v, q);
    FUZZCHECK(o.ended && o.total == 256);
    for (const ntfs::memvol::found& f : o.results) {
      FUZZCHECK(f.entry >= 24 && f.entry < 256);
      FUZZCHECK(startswith(f.path, v->drive()));
      FUZZCHECK(f.nameoffset >= 2 && size_t(f.nameoffset) <= f.path.size());
      // A file in use read alone is what the enumeration reported (the index takes its rows
      // after journal changes so).
      ntfs::fileinfo one;
      if (flags == 0) {
        FUZZCHECK(ntfs::describe(*v, uint64_t(f.entry), one));
        FUZZCHECK(int64_t(one.modified) == f.time && int64_t(one.size) == f.size);
        FUZZCHECK(endswith(f.path, one.name));
      }
    }
  }
  return 0;
}

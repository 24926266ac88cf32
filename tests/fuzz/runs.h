// Run-map checks shared by the record and run-list targets: the invariants runs.h promises and
// lcnof against a plain walk over the runs.
#pragma once

#include "engine/ntfs/runs.h"
#include "tests/fuzz/check.h"

namespace fuzz {

inline uint64_t slowlcn(const ntfs::runmap& m, uint64_t vcn) {
  for (const ntfs::run& r : m)
    if (vcn >= r.vcn && vcn - r.vcn < r.length)
      return r.sparse() ? ntfs::run::hole : r.lcn + vcn - r.vcn;
  return ntfs::run::hole;
}

inline void checkruns(const ntfs::runmap& m) {
  constexpr uint64_t limit = uint64_t{1} << 63;
  uint64_t vcn = m.firstvcn();
  for (const ntfs::run& r : m) {
    FUZZCHECK(r.vcn == vcn);
    FUZZCHECK(r.length > 0 && r.length <= limit - r.vcn);
    if (!r.sparse()) FUZZCHECK(r.lcn <= limit - r.length);
    vcn += r.length;
  }
  FUZZCHECK(m.endvcn() == vcn);
  // the edges of every run and of the map, where a binary search goes wrong
  auto probe = [&](uint64_t v) { FUZZCHECK(ntfs::lcnof(m, v) == slowlcn(m, v)); };
  probe(m.firstvcn() - 1);
  probe(m.endvcn());
  for (const ntfs::run& r : m) {
    probe(r.vcn);
    probe(r.vcn + r.length - 1);
    probe(r.vcn + r.length / 2);
  }
}

}  // namespace fuzz

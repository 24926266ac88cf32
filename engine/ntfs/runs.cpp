/*
 * Decodes the packed run lists of non-resident attributes into a sorted vector of runs and answers
 * lookups on it. The decoding is all in extend, which takes back its own partial work when a list
 * is bad; the free functions wrap it to replace or to lengthen a map. The lookups rest on the
 * order and gapless cover that extend leaves. distinctend is a separate pass over a finished map
 * that tells how far it goes before clusters repeat.
 */
#include "engine/ntfs/runs.h"

#include <algorithm>
#include <map>
#include <new>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/cursor.h"

namespace ntfs {

namespace {

// VCNs and LCNs are signed 64-bit on disk.
constexpr uint64_t limit = uint64_t{1} << 63;

}  // namespace

const ntfs::run* runmap::find(uint64_t vcn) const {
  if (runs_.empty() || vcn < first_ || vcn >= endvcn()) return nullptr;
  // upper_bound gives the first run that starts past vcn, so the run before it holds vcn. The
  // range test above guarantees there is one.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), vcn,
                             [](uint64_t v, const ntfs::run& r) { return v < r.vcn; });
  return &*(it - 1);
}

bool runmap::extend(std::span<const uint8_t> list, uint64_t firstvcn, uint64_t lastvcn) {
  if (firstvcn >= limit) return false;
  if (!runs_.empty() && firstvcn != endvcn()) return false;
  size_t before = runs_.size();
  uint64_t oldfirst = first_;
  auto fail = [&] {
    runs_.resize(before);
    first_ = oldfirst;
    return false;
  };
  if (before == 0) first_ = firstvcn;
  ntfs::cursor c(list);
  uint64_t vcn = firstvcn;
  uint64_t lcn = 0;
  // last below first (all ones for an empty stream) covers nothing
  while (int64_t(vcn) <= int64_t(lastvcn)) {
    uint8_t h;
    if (!c.u8(h)) return fail();
    if (h == layout::runlist::terminator) break;
    unsigned lengthbytes = h & 0x0F, offsetbytes = h >> 4;
    if (lengthbytes == 0 || lengthbytes > 8 || offsetbytes > 8) return fail();
    uint64_t length;
    if (!c.uvar(lengthbytes, length)) return fail();
    // vcn never passes limit here, so the subtraction cannot wrap as vcn + length could.
    if (length == 0 || length > limit - vcn) return fail();
    ntfs::run r{vcn, length, ntfs::run::hole};
    if (offsetbytes) {
      int64_t delta;
      if (!c.svar(offsetbytes, delta)) return fail();
      int64_t next;
      if (__builtin_add_overflow(int64_t(lcn), delta, &next) || next < 0 ||
          uint64_t(next) > limit - length)
        return fail();
      // Only a run with a delta moves the base. After LCN 0x100 and a hole, a delta of 0x10 gives
      // 0x110.
      lcn = uint64_t(next);
      r.lcn = lcn;
    }
    runs_.push_back(r);
    vcn += length;
  }
  return true;
}

bool decoderuns(std::span<const uint8_t> list, uint64_t firstvcn, uint64_t lastvcn, runmap& out) {
  out.clear();
  if (!out.extend(list, firstvcn, lastvcn)) {
    out.clear();
    return false;
  }
  return true;
}

bool dataruns(const attributes::attribute& a, runmap& out) {
  if (!a.nonresident) {
    out.clear();
    return false;
  }
  return decoderuns(a.runlist, a.firstvcn, a.lastvcn, out);
}

bool appendruns(const attributes::attribute& a, runmap& out) {
  if (!a.nonresident) return false;
  return out.extend(a.runlist, a.firstvcn, a.lastvcn);
}

uint64_t lcnof(const runmap& map, uint64_t vcn) {
  const ntfs::run* r = map.find(vcn);
  if (!r || r->sparse()) return ntfs::run::hole;
  return r->lcn + (vcn - r->vcn);
}

uint64_t distinctend(const runmap& map) {
  // Few runs, as nearly every file has: compare each with those before it, without allocating.
  std::span<const run> runs = map.runs();
  auto overlap = [](const ntfs::run& a, const ntfs::run& b) {
    return a.lcn < b.lcn + b.length && b.lcn < a.lcn + a.length;
  };
  if (runs.size() <= 16) {
    for (size_t i = 1; i < runs.size(); ++i) {
      if (runs[i].sparse()) continue;
      for (size_t j = 0; j < i; ++j)
        if (!runs[j].sparse() && overlap(runs[i], runs[j])) return runs[i].vcn;
    }
    return map.endvcn();
  }
  // The clusters taken so far, as disjoint ranges keyed by their first LCN.
  try {
    std::map<uint64_t, uint64_t> taken;
    for (const ntfs::run& r : runs) {
      if (r.sparse()) continue;
      // The taken ranges are disjoint, so only two can touch r: the first that starts at or after
      // it, if it starts before r ends, and the one before that, if it ends past r's start.
      auto next = taken.lower_bound(r.lcn);
      if (next != taken.end() && next->first < r.lcn + r.length) return r.vcn;
      if (next != taken.begin() && std::prev(next)->second > r.lcn) return r.vcn;
      taken.emplace_hint(next, r.lcn, r.lcn + r.length);
    }
  } catch (const std::bad_alloc&) {
    return map.firstvcn();  // nothing could be told apart: nothing is trusted
  }
  return map.endvcn();
}

}  // namespace ntfs

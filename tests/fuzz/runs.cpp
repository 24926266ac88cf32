// Run lists: ntfs::decoderuns against a plain decoder written from the rules in runs.h, the
// invariants of the map, lcnof, and appending a further extent.
//
// Input: u64 first VCN, u64 last VCN, u8 mode, then the run-list bytes. Mode bit 0 appends the
// same list again as the extent that follows.
#include <cstring>
#include <optional>
#include <vector>

#include "tests/fuzz/runs.h"

namespace {

constexpr uint64_t limit = uint64_t{1} << 63;

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The rules, byte by byte: nullopt for a list the decoder must refuse.
std::optional<std::vector<ntfs::run>> reference(std::span<const uint8_t> list, uint64_t first,
                                                uint64_t last) {
  if (first >= limit) return std::nullopt;
  std::vector<ntfs::run> out;
  size_t at = 0;
  uint64_t vcn = first, lcn = 0;
  while (int64_t(vcn) <= int64_t(last)) {
    if (at >= list.size()) return std::nullopt;
    uint8_t h = list[at++];
    if (h == 0) break;
    unsigned lw = h & 15, ow = h >> 4;
    if (lw == 0 || lw > 8 || ow > 8 || list.size() - at < lw + ow) return std::nullopt;
    uint64_t length = 0;
    for (unsigned i = 0; i < lw; ++i) length |= uint64_t(list[at + i]) << (8 * i);
    at += lw;
    if (length == 0 || length > limit - vcn) return std::nullopt;
    ntfs::run r{vcn, length, ntfs::run::hole};
    if (ow) {
      uint64_t d = 0;
      for (unsigned i = 0; i < ow; ++i) d |= uint64_t(list[at + i]) << (8 * i);
      at += ow;
      if (ow < 8 && (d >> (8 * ow - 1)) & 1) d |= ~uint64_t{0} << (8 * ow);
      __int128 next = __int128(lcn) + __int128(int64_t(d));
      if (next < 0 || next > __int128(limit - length)) return std::nullopt;
      lcn = uint64_t(next);
      r.lcn = lcn;
    }
    out.push_back(r);
    vcn += length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  uint64_t first = load64(data), last = load64(data + 8);
  uint8_t mode = data[16];
  // the list in a block of its own size, so a read past it is caught
  std::vector<uint8_t> list(data + 17, data + size);

  ntfs::runmap m;
  bool ok = ntfs::decoderuns(list, first, last, m);
  std::optional<std::vector<ntfs::run>> want = reference(list, first, last);
  FUZZCHECK(ok == want.has_value());
  if (!ok) {
    FUZZCHECK(m.empty());
    return 0;
  }
  FUZZCHECK(std::vector<ntfs::run>(m.begin(), m.end()) == *want);
  FUZZCHECK(m.firstvcn() == first);
  fuzz::checkruns(m);

  if (mode & 1) {
    std::vector<ntfs::run> before(m.begin(), m.end());
    uint64_t at = m.endvcn(), span = last - first;
    uint64_t end = at + span;  // wraps like any other hostile last VCN
    bool more = m.extend(list, at, end);
    if (!more) {
      FUZZCHECK(std::vector<ntfs::run>(m.begin(), m.end()) == before);
    } else {
      std::optional<std::vector<ntfs::run>> tail = reference(list, at, end);
      FUZZCHECK(tail.has_value());
      before.insert(before.end(), tail->begin(), tail->end());
      FUZZCHECK(std::vector<ntfs::run>(m.begin(), m.end()) == before);
    }
    FUZZCHECK(m.firstvcn() == first);
    fuzz::checkruns(m);
    // an extent that does not follow on is refused and changes nothing
    if (!m.empty()) {
      std::vector<ntfs::run> now(m.begin(), m.end());
      FUZZCHECK(!m.extend(list, m.endvcn() + 1, m.endvcn() + 1));
      FUZZCHECK(std::vector<ntfs::run>(m.begin(), m.end()) == now);
    }
  }
  return 0;
}

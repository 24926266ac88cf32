// The share of a file's clusters in use: ntfs::bitmap::count and ntfs::bitmap::reused against a
// plain count cluster by cluster, for any bitmap and any run list (runs beyond the volume, runs
// that map clusters twice, runs near 2^63).
//
// Input: u8 bitmap length N, N bytes of bitmap (one bit per cluster), then the run-list bytes.
#include <set>
#include <vector>

#include "engine/ntfs/bitmap.h"
#include "engine/ntfs/runs.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t n = data[0];
  if (size < 1 + n) return 0;
  std::vector<uint8_t> bits(data + 1, data + 1 + n);
  ntfs::runmap runs;
  if (!runs.extend({data + 1 + n, size - 1 - n}, 0, (uint64_t{1} << 63) - 1)) return 0;
  ntfs::bitmap::clustermap m;
  m.assign(bits, n * 8);

  // Cluster by cluster, up to the run where distinctend says clusters repeat: on the volume,
  // none may be met twice before it.
  const uint64_t distinct = ntfs::distinctend(runs);
  uint64_t mapped = 0, used = 0;
  std::set<uint64_t> seen;
  for (const ntfs::run& r : runs) {
    if (r.vcn >= distinct) break;
    if (r.sparse()) continue;
    for (uint64_t c = r.lcn; c < r.lcn + r.length && c < n * 8; ++c) {
      FUZZCHECK(seen.insert(c).second);
      ++mapped;
      used += (bits[c / 8] >> (c % 8)) & 1;
    }
  }
  const ntfs::bitmap::tally t = ntfs::bitmap::count(m, runs);
  const int32_t share = ntfs::bitmap::reused(m, runs);
  FUZZCHECK(t.used <= t.mapped);
  FUZZCHECK(share >= 0 && share <= 1000);
  FUZZCHECK((share == 0) == (t.used == 0));
  FUZZCHECK(t.mapped == mapped && t.used == used);
  return 0;
}

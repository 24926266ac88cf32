// parsebootsector on any bytes: an accepted geometry keeps every promise of boot.h.
#include <bit>

#include "engine/ntfs/boot.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<ntfs::ntfsgeometry> g = ntfs::parsebootsector({data, size});
  if (!g) return 0;
  FUZZCHECK(size >= 0x50);
  FUZZCHECK(g->bytespersector >= 256 && g->bytespersector <= 4096);
  FUZZCHECK(std::has_single_bit(g->bytespersector));
  FUZZCHECK(std::has_single_bit(g->sectorspercluster));
  // Widened before multiplying, so a product that wraps in a narrower type cannot pass as a match.
  FUZZCHECK(uint64_t{g->bytespersector} * g->sectorspercluster == g->clustersize);
  FUZZCHECK(g->clustersize <= ntfs::ntfsmaxcluster);
  FUZZCHECK(g->recordsize >= 512 && g->recordsize <= 65536);
  FUZZCHECK(std::has_single_bit(g->recordsize));
  // Both are powers of two, so this holds exactly when a record is no smaller than a sector: 512 %
  // 4096 leaves 512 and fails.
  FUZZCHECK(g->recordsize % g->bytespersector == 0);
  FUZZCHECK(g->totalsectors != 0);
  // The division rounds down: 1001 sectors at 8 per cluster make 125 clusters, and the last sector
  // belongs to none.
  FUZZCHECK(g->totalclusters == g->totalsectors / g->sectorspercluster);
  FUZZCHECK(g->mftlcn < g->totalclusters && g->mftmirrlcn < g->totalclusters);
  FUZZCHECK(g->mftoffset == g->mftlcn * g->clustersize);
  FUZZCHECK(g->mftoffset / g->bytespersector < g->totalsectors);
  return 0;
}

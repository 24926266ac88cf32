// The volume's cluster allocation bitmap ($Bitmap): which clusters are in use now, and how much
// of a deleted file's clusters has gone to something else since.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/runs.h"
#include "platform/status.h"

namespace ntfs {

class ntfsvolume;
class scanstate;

}  // namespace ntfs

namespace runtime {
class cancelflag;
}  // namespace runtime

namespace ntfs {

namespace bitmap {

// One bit per cluster of the volume, cluster 0 in the low bit of the first byte.
class clustermap {
 public:
  bool empty() const { return bits_.empty(); }
  uint64_t clusters() const { return clusters_; }
  // Of the clusters [lcn, lcn + count) that lie on the volume, how many are in use.
  uint64_t inuse(uint64_t lcn, uint64_t count) const;
  // Takes bits for clusters clusters (at most bits.size() * 8; fewer bits are padded with
  // clusters not in use): the tests' and the fuzzer's way in.
  void assign(std::vector<uint8_t> bits, uint64_t clusters);

 private:
  friend status load(ntfsvolume& v, clustermap& out, const runtime::cancelflag* cancel);
  std::vector<uint8_t> bits_;
  uint64_t clusters_ = 0;
};

// Reads the unnamed $DATA of record 6 into out, at most one bit per cluster of the volume (what
// the stream holds beyond that is ignored). unreadable, with the reason, when the record or any
// of its data cannot be read or the stream is shorter than the cluster count needs (as when
// cancel, the call's flag, stopped the read). Memory running out throws to the entry of the
// call.
status load(ntfsvolume& v, clustermap& out, const runtime::cancelflag* cancel = nullptr);

// The share, in thousandths rounded up (any cluster reused gives at least 1), of the clusters a
// file's unnamed $DATA maps that are in use now: runs only up to the first that maps clusters
// mapped before (each cluster counted once), those beyond the volume not counted. 0 for
// resident data (it lives in the record) and for a stream that maps no cluster; the extents
// past the base record are found through the record's $ATTRIBUTE_LIST (what its read loses goes
// to state, the call's). number is the base record's number, map its attributes.
int32_t reused(ntfsvolume& v, ntfs::scanstate& state, const clustermap& clusters, uint64_t number,
               const attributemap& map);

// The same for runs already gathered.
int32_t reused(const clustermap& clusters, const runmap& runs);

// The clusters runs map on the volume (each once, as for reused) and how many of them are in use.
struct tally {
  uint64_t mapped = 0;
  uint64_t used = 0;
};
tally count(const clustermap& clusters, const runmap& runs);

}  // namespace bitmap

}  // namespace ntfs

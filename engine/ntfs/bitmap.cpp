#include "engine/ntfs/bitmap.h"

#include <algorithm>
#include <bit>
#include <new>
#include <optional>

#include "engine/ntfs/content.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/volume.h"
#include "platform/log.h"

namespace ntfs {

namespace bitmap {
namespace {

constexpr uint64_t bitmaprecord = 6;

struct filling {
  std::vector<uint8_t>* bits;
  size_t want;
};

// Takes the stream up to the bytes the cluster count needs and stops there.
bool take(void* context, const uint8_t* bytes, uint32_t count) {
  auto* f = static_cast<filling*>(context);
  const size_t n = std::min<size_t>(count, f->want - f->bits->size());
  f->bits->insert(f->bits->end(), bytes, bytes + n);
  return f->bits->size() < f->want;
}

}  // namespace

uint64_t clustermap::inuse(uint64_t lcn, uint64_t count) const {
  if (lcn >= clusters_) return 0;
  uint64_t end = lcn + std::min(count, clusters_ - lcn);
  uint64_t used = 0;
  // Bit by bit to a byte boundary, then eight bytes at a time, then the rest bit by bit.
  for (; lcn < end && lcn % 64 != 0; ++lcn) used += (bits_[lcn / 8] >> (lcn % 8)) & 1;
  for (; lcn + 64 <= end; lcn += 64)
    used += uint64_t(std::popcount(le::load<uint64_t>(bits_.data() + lcn / 8)));
  for (; lcn < end; ++lcn) used += (bits_[lcn / 8] >> (lcn % 8)) & 1;
  return used;
}

void clustermap::assign(std::vector<uint8_t> bits, uint64_t clusters) {
  clusters_ = std::min<uint64_t>(clusters, uint64_t(bits.size()) * 8);
  bits.resize(size_t((clusters_ + 63) / 64 * 8), 0);
  bits_ = std::move(bits);
}

status load(ntfsvolume& v, clustermap& out, const runtime::cancelflag* cancel) {
  out = {};
  const uint64_t clusters = v.geometry().totalclusters;
  // Whole 64-bit words, so that a count never reads past the end.
  const size_t need = size_t((clusters + 63) / 64 * 8);
  std::vector<uint8_t> record(v.recordsize());
  if (status s = readrecord(v, bitmaprecord, record); !s.ok())
    return {statuscode::unreadable, "the $Bitmap's " + s.message()};
  attributemap map = attributes::get(record);
  std::vector<uint8_t> bits;
  bits.reserve(need);
  ntfs::scanstate state(cancel);
  filling f{&bits, size_t((clusters + 7) / 8)};
  ntfs::readcontent(v, state, bitmaprecord, record, map, u"", take, nullptr, &f);
  if (state.failures() > 0) return {statuscode::unreadable, "part of the $Bitmap cannot be read"};
  if (bits.size() < f.want)
    return {statuscode::unreadable, "the $Bitmap is shorter than the volume's clusters"};
  bits.resize(need, 0);
  out.bits_ = std::move(bits);
  out.clusters_ = clusters;
  return status::fine();
}

tally count(const clustermap& clusters, const runmap& runs) {
  tally t;
  if (clusters.empty() || runs.empty()) return t;
  const uint64_t distinct = ntfs::distinctend(runs);
  for (const ntfs::run& r : runs) {
    if (r.vcn >= distinct) break;
    if (r.sparse() || r.lcn >= clusters.clusters()) continue;
    const uint64_t length = std::min({r.length, distinct - r.vcn, clusters.clusters() - r.lcn});
    t.mapped += length;
    t.used += clusters.inuse(r.lcn, length);
  }
  return t;
}

int32_t reused(const clustermap& clusters, const runmap& runs) {
  const auto [mapped, used] = count(clusters, runs);
  if (mapped == 0 || used == 0) return 0;
  // Rounded up, so that a single reused cluster never shows as none; used <= mapped, and both
  // are at most the volume's clusters, so the product cannot overflow for any real volume.
  const unsigned __int128 share = ((unsigned __int128)used * 1000 + mapped - 1) / mapped;
  return int32_t(std::min<unsigned __int128>(share, 1000));
}

int32_t reused(ntfsvolume& v, ntfs::scanstate& state, const clustermap& clusters, uint64_t number,
               const attributemap& map) {
  // One walk over the attributes for the unnamed $DATA and whether there is a list.
  std::optional<attributes::attribute> data;
  bool listed = false;
  for (const attributes::attribute& a : map) {
    if (a.type == typecode::attributelist) listed = true;
    if (a.type == typecode::data && !a.named() && !data) data = a;
  }
  if (data && !data->nonresident) return 0;
  try {
    // Kept per thread: a deleted listing asks for every record it reports, and a run map's
    // storage is then allocated once, not once a record.
    thread_local runmap runs;
    // The base record's extent covers the whole stream unless the list names more.
    if (data && data->firstvcn == 0 && ntfs::dataruns(*data, runs) &&
        (!listed || runs.endvcn() >=
                        data->datasize / v.clustersize() + (data->datasize % v.clustersize() != 0)))
      return reused(clusters, runs);
    ntfs::datastream s;
    if (!ntfs::openstream(v, state, number, map, u"", s) || s.resident) return 0;
    return reused(clusters, s.runs);
  } catch (const std::bad_alloc&) {
    logprintf("bitmap::reused: no memory for the runs of record %llu\n",
              static_cast<unsigned long long>(number));
    return -1;
  }
}

}  // namespace bitmap

}  // namespace ntfs

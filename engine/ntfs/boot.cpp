#include "engine/ntfs/boot.h"

#include <bit>

#include "engine/ntfs/cursor.h"
#include "engine/ntfs/layout.h"

namespace ntfs {

namespace {

// Size in bytes from one of the signed size bytes of the boot sector: positive counts units of
// unit bytes, negative v means 2^-v bytes. 0 when the byte cannot give a size below 2^32.
uint64_t signedsize(int8_t v, uint64_t unit) {
  if (v > 0) return uint64_t(v) * unit;
  if (v < 0 && v >= -31) return uint64_t{1} << -v;
  return 0;
}

}  // namespace

std::optional<ntfsgeometry> parsebootsector(std::span<const uint8_t> sector) {
  namespace b = layout::boot;
  uint32_t oem;
  uint16_t bps;
  uint8_t spc;
  uint64_t total, mft, mirr, serial;
  uint8_t recordbyte;
  if (!le::at(sector, b::oem, oem) || oem != b::ntfsoem) return std::nullopt;
  if (!le::at(sector, b::bytespersector, bps) || !le::at(sector, b::sectorspercluster, spc) ||
      !le::at(sector, b::totalsectors, total) || !le::at(sector, b::mftlcn, mft) ||
      !le::at(sector, b::mftmirrlcn, mirr) ||
      !le::at(sector, b::clusterspermftrecord, recordbyte) || !le::at(sector, b::serial, serial))
    return std::nullopt;

  if (bps < 256 || bps > 4096 || !std::has_single_bit(bps)) return std::nullopt;
  // Above 0x80 the byte is a negative exponent (clusters of 128 KiB and more).
  uint64_t sectors = spc <= 0x80 ? spc : (spc >= 0xE0 ? uint64_t{1} << (256 - spc) : 0);
  if (sectors == 0 || !std::has_single_bit(sectors)) return std::nullopt;
  uint64_t cluster = sectors * bps;
  if (cluster > ntfsmaxcluster) return std::nullopt;

  uint64_t record = signedsize(int8_t(recordbyte), cluster);
  if (record < 512 || record > 65536 || !std::has_single_bit(record) || record % bps != 0)
    return std::nullopt;

  uint64_t bytes;
  if (total == 0 || __builtin_mul_overflow(total, uint64_t{bps}, &bytes)) return std::nullopt;
  uint64_t clusters = total / sectors;
  if (mft >= clusters || mirr >= clusters) return std::nullopt;

  ntfsgeometry g;
  g.bytespersector = bps;
  g.sectorspercluster = uint32_t(sectors);
  g.clustersize = uint32_t(cluster);
  g.recordsize = uint32_t(record);
  g.totalsectors = total;
  g.totalclusters = clusters;
  g.mftlcn = mft;
  g.mftmirrlcn = mirr;
  g.mftoffset = mft * cluster;  // below total x bps, which did not overflow
  g.serial = serial;
  return g;
}

}  // namespace ntfs

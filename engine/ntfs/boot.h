// The NTFS boot sector, decoded into the geometry the MFT code works with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

// Largest cluster an NTFS volume can have.

namespace ntfs {

inline constexpr uint32_t ntfsmaxcluster = 2u << 20;

struct ntfsgeometry {
  uint32_t bytespersector = 0;     // power of two, 256..4096
  uint32_t sectorspercluster = 0;  // power of two
  uint32_t clustersize = 0;        // bytespersector x sectorspercluster, at most ntfsmaxcluster
  uint32_t recordsize = 0;         // bytes per MFT record: power of two, 512..65536, whole sectors
  uint64_t totalsectors = 0;       // volume size in sectors, not 0
  uint64_t totalclusters = 0;      // totalsectors / sectorspercluster
  uint64_t mftlcn = 0;             // first cluster of the $MFT, below totalclusters
  uint64_t mftmirrlcn = 0;         // first cluster of the $MFT mirror, below totalclusters
  uint64_t mftoffset = 0;          // mftlcn x clustersize: byte offset of MFT record 0
  uint64_t serial = 0;             // volume serial number
};

// Decodes the boot sector held in sector (at least the first 0x50 bytes of the volume).
// Returns nullopt when the bytes are not an NTFS boot sector ("NTFS" at offset 3) or describe a
// geometry no NTFS volume has: a sector size that is not a power of two in 256..4096, a cluster
// that is not a power-of-two number of sectors or is above ntfsmaxcluster, a record size that is
// not a power of two in 512..65536 or not a whole number of sectors, a volume of no sectors, or
// an MFT or MFT mirror that starts beyond the volume. Cluster sizes below a record are accepted:
// whether such a volume can be read is the reader's decision. Never logs.
std::optional<ntfsgeometry> parsebootsector(std::span<const uint8_t> sector);

}  // namespace ntfs

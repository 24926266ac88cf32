// A differencing VHDX's block table (ntfs::container::vhdxblocks::load) on arbitrary structures: it
// reads nothing past the file, allocates nothing the file does not hold, and what it accepts
// is as the format bounds it.
//
// Input: 4 KiB laid at 0x10000 (the first header; the second is zeros), 512 bytes at 0x30000
// (the region table), the rest at 0x200000 (where the region table points the metadata and the
// block table); the file is that long, zeros elsewhere.
#include <algorithm>
#include <cstring>
#include <string>

#include "engine/ntfs/vhdi.h"
#include "tests/fuzz/check.h"

namespace {

struct piece {
  uint64_t at;
  const uint8_t* data;
  size_t size;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t header = std::min<size_t>(size, 4096);
  const size_t regions = std::min<size_t>(size - header, 512);
  const piece pieces[] = {{0x10000, data, header},
                          {0x30000, data + header, regions},
                          {0x200000, data + header + regions, size - header - regions}};
  const uint64_t filesize = 0x200000 + pieces[2].size;
  bool past = false;
  auto read = [&](uint64_t at, std::string& into) {
    if (at > filesize || into.size() > filesize - at) past = true;
    std::fill(into.begin(), into.end(), '\0');
    for (const piece& p : pieces) {
      const uint64_t from = std::max(at, p.at), to = std::min(at + into.size(), p.at + p.size);
      if (from < to) std::memcpy(into.data() + (from - at), p.data + (from - p.at), to - from);
    }
    return true;
  };
  ntfs::container::vhdxblocks b;
  const bool ok = b.load(filesize, read);
  FUZZCHECK(!past);
  if (ok) {
    FUZZCHECK(b.blocksize >= (1u << 20) && b.blocksize <= (256u << 20));
    FUZZCHECK((b.blocksize & (b.blocksize - 1)) == 0 && b.ratio > 0);
    FUZZCHECK(b.table.size() * 8 <= filesize);
    for (uint64_t block : {uint64_t{0}, uint64_t{1}, b.ratio, ~uint64_t{0} / 2}) b.parents(block);
  }
  return 0;
}

// What a source's bytes are, on any bytes: the image format by signature, the partition table
// (through libblkid, as an image format's disk is probed: from a copy of its tables) and the
// file system named. Partitions found lie inside the disk, on sector boundaries.
#include <cstring>
#include <vector>

#include "engine/ntfs/container.h"
#include "engine/ntfs/source.h"
#include "tests/fuzz/check.h"

namespace {

struct disk {
  const uint8_t* data;
  size_t size;
};

uint32_t readdisk(void* self, void* buffer, uint32_t length, uint64_t offset) {
  auto* d = static_cast<disk*>(self);
  if (offset >= d->size) return 0;
  size_t n = std::min<size_t>(length, d->size - size_t(offset));
  std::memcpy(buffer, d->data + offset, n);
  return uint32_t(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> all(data, size);
  std::string name;
  ntfs::container::format f = ntfs::container::sniff(all.first(std::min<size_t>(size, 4096)),
                                                     all.last(std::min<size_t>(size, 512)), &name);
  FUZZCHECK(f != ntfs::container::format::unsupported || !name.empty());
  FUZZCHECK(std::strlen(ntfs::container::formatname(f)) > 0);

  disk d{data, size};
  ntfs::source::table t = ntfs::source::partitions(-1, 0, size, readdisk, &d);
  FUZZCHECK(!t.kind.empty() || t.partitions.empty());
  for (const ntfs::source::partition& p : t.partitions) {
    FUZZCHECK(p.offset % 512 == 0 && p.length % 512 == 0);
    FUZZCHECK(p.length > 0 && p.offset < size && p.length <= size - p.offset);
  }
  std::vector<uint8_t> head(data, data + std::min<size_t>(size, 1 << 20));
  ntfs::source::filesystem(head, size);
  return 0;
}

// Disk images read through libvhdi: a container::handle on one, and the block table of a
// differencing VHDX.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/ntfs/container.h"

namespace ntfs {

namespace container {

// Opens a handle on path read-only through libvhdi; null with the library's reason in why (a
// truncated or damaged file, a missing segment, parent or extent).
std::unique_ptr<handle> openvhdi(const std::string& path, std::string& why);

// A differencing VHDX's block table, read from the file itself: the blocks that are not
// present, and so are the parent's, whatever the chunk's sector bitmap says.
struct vhdxblocks {
  uint64_t blocksize = 0;
  uint64_t ratio = 0;  // payload blocks per chunk: each chunk's entries, then its bitmap's
  std::vector<uint64_t> table;

  // Reads the headers, region table, metadata and block table of a file of filesize bytes
  // through read (fills the string given, of the length wanted, from that offset; false when it
  // cannot). False, with nothing to use, when anything is not as the format has it or the
  // log holds writes not yet in place.
  bool load(uint64_t filesize, const std::function<bool(uint64_t, std::string&)>& read);
  // Whether block (of blocksize bytes) is not present in the child.
  bool parents(uint64_t block) const;
};

}  // namespace container

}  // namespace ntfs

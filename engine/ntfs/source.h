// What a drive's source holds, and where its NTFS volume lies in it.
//
// A drive's setting names a file or device, optionally with the volume inside it:
//
//   "/images/disk.img"           the volume itself, or else the first NTFS partition
//   "/images/disk.img#3"         partition 3 of the disk's table (MBR numbering: logical
//                                partitions from 5; GPT: the entry's number)
//   "/images/disk.img@1048576"   the volume that begins at that byte of the disk
//
// A name that exists as written is always the whole name: a file called "a#3" stays that
// file. The file may be raw or an image format (container.h); either may hold an MBR
// (primary, extended and logical partitions) or GPT table, read with libblkid.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ntfs/container.h"
#include "platform/status.h"

namespace ntfs {

namespace source {

struct setting {
  std::string path;
  enum class pick : uint8_t { first, number, offset } how = pick::first;
  uint64_t value = 0;  // the partition number or byte offset
};
// Splits a setting as above. exists says whether a path names something (stat); tests give
// their own.
setting parse(const std::string& text, bool (*exists)(const std::string&) = nullptr);

struct partition {
  uint32_t number = 0;
  uint64_t offset = 0;  // bytes from the disk's start
  uint64_t length = 0;
  bool extended = false;  // an MBR extended partition: a container of logical ones
};
struct table {
  std::string kind;  // "dos" or "gpt"; empty when the disk holds no table
  std::vector<partition> partitions;
};
// The partition table in the first bytes of a disk; its partitions beyond size are dropped.
// fd is a descriptor on the disk at byte base, or -1 when only read() reaches it (an image
// format): then the table is looked for in a copy of the disk's first and last MiB, where MBR
// and GPT keep theirs, and logical partitions whose records lie further in are not seen.
using readfn = uint32_t (*)(void* self, void* buffer, uint32_t length, uint64_t offset);
table partitions(int fd, uint64_t base, uint64_t size, readfn read, void* self);

// The file system or other content a volume's first bytes show: "NTFS", "exFAT", "BitLocker",
// "FAT32", "ext4"..., as libblkid names them; empty when it knows none. head is at least the
// first 64 KiB of the volume (fewer at its end).
std::string filesystem(const std::vector<uint8_t>& head, uint64_t size);

// The numbers of the partitions of the disk at path (raw or an image format) that hold an NTFS
// volume, in table order; empty when it has no table or none does.
std::vector<uint32_t> ntfspartitions(const std::string& path);

// Where a setting's volume lies, and what the source is.
struct layout {
  std::string path;  // the file or device
  container::format format = container::format::raw;
  std::string formatname;                   // "raw", "qcow2"... or what an unsupported format is
  std::shared_ptr<container::image> image;  // set for the container formats
  uint64_t disksize = 0;                    // bytes of the disk (or volume) the source holds
  uint64_t offset = 0;                      // of the volume chosen
  uint64_t length = 0;
  uint32_t partition = 0;  // 0: the whole source
  std::string tablekind;   // "dos", "gpt" or empty
  std::string filesystem;  // of the volume chosen ("NTFS"), or of the whole source
};
// Opens the source of a setting (read-only) and finds its volume. On success the layout says
// where the NTFS volume is. Otherwise a status whose text says what the source is in words a
// user reads after "the drive ": "is an exFAT volume", "is encrypted with BitLocker (not
// supported)", "is a partitioned disk with no NTFS partition", "is an image format that is
// not supported (a VirtualBox VDI image)", or the library's reason for a damaged image;
// *out is still filled as far as it got, for a description. Directories are refused here:
// the caller treats them itself.
status locate(const std::string& setting, layout& out);

}  // namespace source

}  // namespace ntfs

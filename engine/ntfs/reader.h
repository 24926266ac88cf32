// The raw volume reader.
//
// A volumereader reads one source (drives.h) raw through two descriptors: one for positioned
// reads, one for overlapped reads completed on the thread pool, so that single-record reads
// never disturb the stream of large MFT reads. The source is opened once and the second
// descriptor duplicates the first, so both read the same file and both read direct or neither.
// Read direct, the source is opened with O_DIRECT (buffered where the file system refuses it,
// or where the volume does not begin on a page boundary): the page cache is bypassed, and a
// whole-volume scan does not evict everything else. Read cached, a repeat search is answered
// from memory; openreading chooses.
//
// A source may hold its volume further in: a partition of a disk, or a disk inside an image
// format (source.h). The reader then reads the volume's bytes only: offset 0 is the volume's
// first byte. Raw files and devices keep the descriptors and the ring; an image format is
// read through its library, each read on the thread that asked (readasync: a pool worker).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ntfs/boot.h"
#include "engine/ntfs/container.h"
#include "engine/ntfs/drives.h"
#include "engine/runtime/threadpool.h"
#include "platform/file.h"
#include "platform/status.h"

namespace ntfs {

// A source of volume bytes: positioned reads, and overlapped reads whose completion a
// thread-pool worker delivers. Destroyed only as its concrete type (closevolume).
class reader {
 public:
  // Reads length bytes at byte offset into buffer. Returns the bytes read: length, less at the
  // end of the source, 0 when nothing could be read or on any failure (including a null
  // buffer, a length of 0, and offset + length beyond 2^63). A count below length means the
  // read failed; the buffer's bytes past the count are then undefined. Any thread,
  // concurrently.
  virtual uint32_t read(void* buffer, uint32_t length, uint64_t offset) = 0;
  // Starts an overlapped read of length bytes at context->ov.offset into buffer. Fine when the
  // read is under way: context->fn then runs exactly once on a pool worker, with the bytes read
  // or aborted set. Otherwise, saying why (no thread pool, the pool stopped, a null context),
  // the routine will not run and the caller finishes the read itself. With direct reads, buffer,
  // offset and length must be multiples of alignment() or the read completes as failed. Any thread;
  // buffer and context must live until the routine has run.
  virtual status readasync(void* buffer, uint32_t length,
                           runtime::threadpool::completioncontext* context) = 0;
  // Bytes in the source: no read at or past this offset gives anything. What a volume's boot
  // sector and run lists claim is bounded by it. Any thread.
  virtual uint64_t size() const = 0;

 protected:
  ~reader() = default;
};

enum class caching : uint8_t { direct, cached };

class volumereader final : public ntfs::reader {
 public:
  ~volumereader();
  volumereader(const volumereader&) = delete;
  volumereader& operator=(const volumereader&) = delete;

  uint32_t read(void* buffer, uint32_t length, uint64_t offset) override;
  status readasync(void* buffer, uint32_t length,
                   runtime::threadpool::completioncontext* context) override;

  // Bytes of the volume: the source's size (BLKGETSIZE64 or the file size), or the partition's;
  // 0 for a directory.
  uint64_t size() const override { return size_; }
  // A directory source: it opens, but every read fails and it is never NTFS.
  bool isdirectory() const { return directory_; }
  // Whether reads bypass the page cache.
  bool isdirect() const { return direct_; }
  // Alignment direct reads need of buffers, offsets and lengths (1 when buffered). read()
  // meets it itself; readasync() callers must.
  uint32_t alignment() const { return direct_ || asyncdirect_ ? align_ : 1; }
  // Whether overlapped reads reach the thread pool.
  bool attached() const { return image_ ? runtime::threadpool::workers() > 0 : attached_; }
  // Where the volume begins in the source's disk, and the format the disk is kept in.
  uint64_t base() const { return base_; }
  container::format format() const { return image_ ? image_->kind() : container::format::raw; }

 private:
  friend struct openedvolume opensource(const std::string& path, enum caching how);
  volumereader() = default;
  uint32_t bounced(uint8_t* out, uint32_t length, uint64_t offset);
  static void imagedone(uint32_t bytes, uintptr_t key,
                        runtime::threadpool::completioncontext* context, uint32_t aborted);

  // Constant after opensource; the descriptors themselves are safe to share.
  std::unique_ptr<aio::handle> overlapped_;  // readasync only
  platform::fd sync_;                        // read only (pread: no shared file position)
  std::shared_ptr<container::image> image_;  // an image format's disk; then no descriptors
  uint64_t base_ = 0;                        // of the volume in the disk
  uint64_t size_ = 0;
  uint32_t align_ = 4096;
  bool direct_ = false;       // sync_ bypasses the cache
  bool asyncdirect_ = false;  // overlapped_ does
  bool directory_ = false;
  bool attached_ = false;
};

// Owns a reader; destroying it is closevolume.
using volumeptr = std::unique_ptr<volumereader>;

// A reader, or why none opened.
struct openedvolume {
  volumeptr reader;  // null unless result is fine
  status result;
};

// Opens the source of a drive name ("C:"; see drives::find), read as openreading says. Without
// a reader when the name is not in the drive list (nodrive) or its source does not open
// (opensource's reason). Any thread.
openedvolume openvolume(std::u16string_view drivename);
// Opens an image file, a block device or a directory as a volume, read around the page cache
// (direct, where the file system allows it) or through it (cached). path is a drive's setting
// (source.h): the reader reads the NTFS volume source::locate finds in it; when it finds none
// (another file system, a table with no NTFS partition, a format no library reads) the reader
// reads the whole source as it is, so that what is there can still be told. Without a reader,
// nothing left open, when the path does not exist or cannot be opened, its size cannot be read,
// a file or device has length 0, or a partition or offset it names is not there: result says
// which (unreadable; nomemory), of "the source".
// Attaches the overlapped descriptor to the thread pool (runtime::threadpool::atach, which logs a
// failure); the reader opens all the same and readasync then refuses at once. Any thread.
openedvolume opensource(const std::string& path, caching how = caching::direct);

// How a search or a recovery reads a source, from the "ReadCache" setting (Parameters,
// REG_DWORD): 0 every source around the page cache, 1 every source through it, 2 or absent by
// what a search reads: a volume whose $MFT is at most a quarter of the machine's memory goes
// through the page cache, image file and device alike, so that a repeat search is answered from
// memory; a larger $MFT, or one that cannot be read, is read around it, so that a scan does not
// push the machine's other caches out. mftbytes is the $MFT's data size (0: not known), memory
// the machine's, both in bytes.
caching choosecaching(std::optional<uint32_t> setting, uint64_t mftbytes, uint64_t memory);
// The $MFT's data size as its record 0 declares it (what an enumeration reads at most); 0 when
// the boot sector or record 0 cannot be read or does not decode. Any thread.
uint64_t mftbytes(ntfs::reader* r);
// The machine's memory in bytes; NUVREL_MEMORY (a decimal byte count) stands in for it where
// set, so that tests and measurements can have the rule for a large $MFT on a small image.
uint64_t machinememory();
// Opens path as opensource does, read as choosecaching says for the setting as it is now, the
// volume's $MFT and the machine's memory. The boot sector and $MFT record 0 are read through the
// page cache to decide; the source is opened again around it only when that is the choice. A
// block device read through the cache stays open in the process (the last four such devices,
// one descriptor each), since the kernel drops a device's cache with its last descriptor. Any
// thread.
openedvolume openreading(const std::string& path);
// Closes both descriptors (aborting overlapped reads in flight, whose routines still run) and
// frees the reader. Null is ignored.
void closevolume(volumereader* r);

// The volume's first sector: 512 bytes at offset 0, or, when the sector-size field at 0x0B
// declares more than 512, that many bytes read again at offset 0. Empty when r is null or
// either read comes back short. Any thread.
std::vector<uint8_t> readbootsector(ntfs::reader* r);

}  // namespace ntfs

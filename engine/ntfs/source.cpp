/*
 * Finds the NTFS volume that a piece of text names: a whole device or file, a disk image, a
 * numbered partition or a byte offset. locate leads: it splits the text with parse, opens the
 * source, unwraps an image format and tests the chosen place, or the whole source and then its
 * partitions in turn. Reads of the disk's contents go through one callback, so raw sources and
 * images take the same path. libblkid names tables and other file systems, and where it cannot be
 * given the disk itself it gets a sparse copy of the parts that matter. A refusal is worded to
 * follow the drive's name.
 */
#include "engine/ntfs/source.h"

#include <blkid/blkid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>

#include "engine/ntfs/boot.h"
#include "platform/file.h"
#include "platform/log.h"

namespace ntfs {

namespace source {
namespace {

// Follows symbolic links, and takes a failure of any kind as not existing.
bool statexists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A number of decimal digits only, without overflow.
std::optional<uint64_t> number(const std::string& s) {
  // The largest number of 19 digits is below 2^64, so the sum in the loop cannot wrap.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Frees the probe on every way out of a function. p is null when libblkid could not make one, so
// it is tested before use.
struct probe {
  blkid_probe p = blkid_new_probe();
  ~probe() {
    if (p) blkid_free_probe(p);
  }
};

// A descriptor on a sparse memory file of size bytes that holds the given pieces: libblkid
// reads only descriptors, and an image format's disk is not one. What lies between the
// pieces reads as zeros.
platform::fd memoryfile(uint64_t size,
                        const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& pieces) {
  platform::fd f(memfd_create("nvprobe", MFD_CLOEXEC));
  if (!f.valid() || ftruncate(f.get(), off_t(size)) != 0) return {};
  for (const auto& [at, bytes] : pieces) {
    size_t done = 0;
    while (done < bytes.size()) {
      // pwrite may write less than asked, so the loop goes on from done; a return of 0 is a
      // failure too, or the loop might never end.
      ssize_t n = pwrite(f.get(), bytes.data() + done, bytes.size() - done, off_t(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      done += size_t(n);
    }
  }
  return f;
}

// The signature follows the 3-byte jump at the start of the boot sector: 3 + 8 bytes make the 11
// needed.
bool bitlocker(const std::vector<uint8_t>& head) {
  return head.size() >= 11 && std::memcmp(head.data() + 3, "-FVE-FS-", 8) == 0;
}

// Goes by how a name is said when its first letter is spelled out, hence N and x: an NTFS, an xfs,
// but a FAT.
const char* article(const std::string& name) {
  return !name.empty() && std::strchr("aeiouxAEIOUNX", name[0]) ? "an " : "a ";
}

// Why a volume is not one to search raw, in words that follow the drive's name. number: the
// partition it is, 0 for the whole source.
std::string refusal(const std::string& fs, uint32_t number) {
  if (number == 0) {
    if (fs == "BitLocker") return "is encrypted with BitLocker (not supported)";
    if (fs.empty()) return "is not an NTFS volume (no file system is recognised at its start)";
    return "is " + std::string(article(fs)) + fs + " volume";
  }
  const std::string where = " in partition " + std::to_string(number);
  if (fs == "BitLocker")
    return "holds a volume encrypted with BitLocker" + where + " (not supported)";
  if (fs.empty()) return "holds no file system that is recognised" + where;
  return "holds " + std::string(article(fs)) + fs + " volume" + where + ", not NTFS";
}

// Turns libblkid's type names into the spelling that the messages show and that filesystem and
// locate compare with. A type not listed here passes through as it is.
std::string nicename(const char* type) {
  std::string t(type);
  if (t == "ntfs") return "NTFS";
  if (t == "exfat") return "exFAT";
  if (t == "vfat") return "FAT";
  if (t == "refs") return "ReFS";
  if (t == "BitLocker") return "BitLocker";
  return t;
}

// Reads length bytes at offset of the disk; fewer at its end.
std::vector<uint8_t> fetch(readfn read, void* self, uint64_t offset, uint64_t length,
                           uint64_t size) {
  // Must come before the next line, where size - offset would wrap for an offset past the end.
  if (offset >= size) return {};
  length = std::min(length, size - offset);
  std::vector<uint8_t> out(size_t(length), 0);
  uint32_t got = read(self, out.data(), uint32_t(length), offset);
  // A short read gives a shorter vector, so callers see missing bytes as missing and not as zeros.
  out.resize(got);
  return out;
}

// What readdisk reads from: the image when there is one, else fd. The descriptor is borrowed and
// has to stay open as long as the disk is used.
struct disk {
  int fd = -1;  // raw sources
  std::shared_ptr<container::image> image;
  uint64_t size = 0;
};

// Has the form of a readfn, with the disk passed as self, so partitions can read through it
// without knowing the source. The result of the raw read is dropped: a failure shows only as a
// short count.
uint32_t readdisk(void* self, void* buffer, uint32_t length, uint64_t offset) {
  auto* d = static_cast<disk*>(self);
  if (d->image) return d->image->read(buffer, length, offset);
  size_t got = 0;
  platform::preadfull(d->fd, buffer, length, offset, &got);
  return uint32_t(got);
}

constexpr uint64_t mib = 1 << 20;

// The file system at offset, named; "NTFS" only when the engine's own check takes the boot
// sector.
std::string fsat(disk& d, uint64_t offset, uint64_t length) {
  // Most sources are NTFS at once: one sector decides, and blkid is asked only otherwise.
  std::vector<uint8_t> head = fetch(readdisk, &d, offset, 4096, d.size);
  if (head.size() >= 512 && parsebootsector(head)) return "NTFS";
  // Some file systems keep their superblock far behind the first sector, btrfs at 64 KiB for one,
  // so blkid gets a whole MiB.
  head = fetch(readdisk, &d, offset, mib, d.size);
  return filesystem(head, length);
}

}  // namespace

// "disk.img#2" asks for partition 2 of disk.img and "disk.img@1048576" for the volume at that
// byte. The exists callback replaces the look at the real file system when given.
setting parse(const std::string& text, bool (*exists)(const std::string&)) {
  if (!exists) exists = statexists;
  setting s;
  s.path = text;
  // A path that exists as written wins, so a file really named "a#2" can still be opened.
  if (exists(text)) return s;
  // Only the last mark counts: "a#b@512" is the file "a#b" at offset 512. A mark in first place
  // would leave no path, so the text is then kept whole.
  size_t mark = text.find_last_of("#@");
  if (mark == std::string::npos || mark == 0) return s;
  std::optional<uint64_t> v = number(text.substr(mark + 1));
  if (!v) return s;
  s.path = text.substr(0, mark);
  s.how = text[mark] == '#' ? setting::pick::number : setting::pick::offset;
  s.value = *v;
  return s;
}

namespace {

// Lists the partitions libblkid sees on the descriptor, in bytes from base. An empty kind means
// that no table was recognised or the probe failed.
table probetable(int fd, uint64_t base, uint64_t size) {
  table out;
  probe pr;
  if (!pr.p || blkid_probe_set_device(pr.p, fd, blkid_loff_t(base), blkid_loff_t(size)) != 0)
    return out;
  // Only the table is wanted here; filesystem does the opposite and turns partitions off.
  blkid_probe_enable_superblocks(pr.p, 0);
  blkid_probe_enable_partitions(pr.p, 1);
  blkid_partlist list = blkid_probe_get_partitions(pr.p);
  if (!list) return out;
  blkid_parttable t = blkid_partlist_get_table(list);
  if (!t) return out;
  const char* kind = blkid_parttable_get_type(t);
  out.kind = kind ? kind : "";
  int n = blkid_partlist_numof_partitions(list);
  for (int i = 0; i < n && i < 256; ++i) {
    blkid_partition p = blkid_partlist_get_partition(list, i);
    if (!p) continue;
    blkid_loff_t start = blkid_partition_get_start(p), length = blkid_partition_get_size(p);
    // libblkid counts in sectors of 512 bytes. Dropping a start at or past the end also keeps size
    // - q.offset below from wrapping.
    if (start < 0 || length <= 0 || uint64_t(start) >= size / 512) continue;
    partition q;
    q.number = uint32_t(std::max(0, blkid_partition_get_partno(p)));
    q.offset = uint64_t(start) * 512;
    // Cuts a partition that runs past the end to the whole sectors that are there. On a disk of
    // 1000 sectors, one that starts at 900 with a length of 200 keeps 100.
    q.length = std::min<uint64_t>(uint64_t(length), (size - q.offset) / 512) * 512;
    q.extended = blkid_partition_is_extended(p) != 0;
    out.partitions.push_back(q);
  }
  // locate takes the first NTFS partition it meets, so this order makes that the lowest-numbered
  // one.
  std::sort(out.partitions.begin(), out.partitions.end(),
            [](const partition& a, const partition& b) { return a.number < b.number; });
  return out;
}

}  // namespace

table partitions(int fd, uint64_t base, uint64_t size, readfn read, void* self) {
  if (fd >= 0) return probetable(fd, base, size);
  // Only read() reaches the disk: libblkid gets a copy of the parts that hold tables. MBR and
  // GPT keep theirs in the first and last MiB; the records of logical partitions (EBRs) form
  // a chain through the extended partition, each normally at its start or in the MiB after the
  // logical partition before, so those places are copied in until the chain stops growing.
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> pieces;
  std::vector<uint64_t> copied;
  // Copies in the MiB at at. False when that place is already copied or lies past the end, which
  // is how the rounds below learn that nothing new turned up.
  auto add = [&](uint64_t at) {
    if (at >= size || std::find(copied.begin(), copied.end(), at) != copied.end()) return false;
    copied.push_back(at);
    pieces.emplace_back(at, fetch(read, self, at, mib, size));
    return true;
  };
  add(0);
  if (size > 2 * mib) add(size - mib);
  table t;
  // Each round can show logical partitions that the copy before did not reach, and these point to
  // the next place to copy. The cap ends the work when a table keeps leading to new places.
  for (int round = 0; round < 130; ++round) {
    platform::fd copy = memoryfile(size, pieces);
    // Without a copy the answer is the table of the round before, empty if this is the first.
    if (!copy.valid()) return t;
    t = probetable(copy.get(), 0, size);
    bool more = false;
    for (const partition& p : t.partitions) {
      if (p.extended)
        more |= add(p.offset);
      else if (p.number >= 5)
        more |= add(p.offset + p.length);
    }
    if (!more) break;
  }
  return t;
}

std::string filesystem(const std::vector<uint8_t>& head, uint64_t size) {
  if (bitlocker(head)) return "BitLocker";
  if (head.empty()) return {};
  // The file gets the volume's full size though only head has content, because a superblock that
  // claims more than the device holds may be turned down. A size smaller than head is raised to
  // fit it.
  platform::fd f = memoryfile(std::max<uint64_t>(size, head.size()), {{0, head}});
  if (!f.valid()) return {};
  probe pr;
  if (!pr.p || blkid_probe_set_device(pr.p, f.get(), 0, 0) != 0) return {};
  blkid_probe_enable_partitions(pr.p, 0);
  blkid_probe_enable_superblocks(pr.p, 1);
  // The TYPE and VERSION looked up below are there only if asked for here.
  blkid_probe_set_superblocks_flags(pr.p, BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
  // Anything but 0 means no file system, an error, or signatures of more than one; all of them
  // leave the volume unnamed.
  if (blkid_do_safeprobe(pr.p) != 0) return {};
  const char* type = nullptr;
  if (blkid_probe_lookup_value(pr.p, "TYPE", &type, nullptr) != 0 || !type) return {};
  std::string name = nicename(type);
  const char* version = nullptr;
  // FAT32 gets its own name; FAT12 and FAT16 both stay FAT.
  if (name == "FAT" && blkid_probe_lookup_value(pr.p, "VERSION", &version, nullptr) == 0 && version)
    name = std::string(version) == "FAT32" ? "FAT32" : name;
  return name;
}

// Fills out step by step and leaves it filled on a refusal, so a caller can still tell what the
// source is. Success means that offset, length and partition describe an NTFS volume.
status locate(const std::string& text, layout& out) {
  setting s = parse(text);
  out = layout{};
  out.path = s.path;
  // The descriptors refuse a final symbolic link; names like /dev/disk/by-label/x are links.
  std::error_code ec;
  std::string real = std::filesystem::canonical(s.path, ec).string();
  if (!ec) s.path = real;
  struct stat st;
  if (stat(s.path.c_str(), &st) != 0)
    return errnostatus(statuscode::unreadable, "does not exist", errno);
  if (S_ISDIR(st.st_mode)) {
    out.formatname = "folder";
    return {statuscode::unreadable, "is a folder"};
  }
  platform::fd f;
  if (int e = platform::openread(s.path, /*direct=*/false, f); e != 0)
    return errnostatus(statuscode::unreadable, "cannot be opened", e);
  int64_t size = platform::sourcesize(f.get());
  if (size < 0) return errnostatus(statuscode::unreadable, "its size cannot be read", int(-size));
  if (size == 0) return {statuscode::unreadable, "is empty"};

  disk d;
  d.fd = f.get();
  d.size = uint64_t(size);
  std::vector<uint8_t> head = fetch(readdisk, &d, 0, 4096, d.size);
  // Some image formats, fixed VHD among them, have their mark in the last sector, so sniff is
  // given both ends of the file.
  std::vector<uint8_t> tail =
      fetch(readdisk, &d, d.size > 512 ? d.size - 512 : 0, std::min<uint64_t>(512, d.size), d.size);
  std::string what;
  out.format = container::sniff(head, tail, &what);
  out.formatname =
      out.format == container::format::unsupported ? what : container::formatname(out.format);
  if (out.format == container::format::unsupported)
    return {statuscode::unreadable, "is an image format that is not supported (" + what + ")"};
  if (out.format != container::format::raw) {
    std::string why;
    out.image = container::open(s.path, out.format, why);
    if (!out.image)
      return {statuscode::unreadable, "is " + std::string(article(out.formatname)) +
                                          out.formatname + " image that cannot be read (" +
                                          (why.empty() ? "damaged or incomplete" : why) + ")"};
    // From here on offsets and sizes are those of the disk inside the image, not of the file. The
    // fd of -1 sends partitions down its copying path.
    d.image = out.image;
    d.fd = -1;
    d.size = out.image->size();
  }
  out.disksize = d.size;

  // Writes the place it tries into out before judging it, so after a refusal out describes the
  // last place tried.
  auto choose = [&](uint64_t offset, uint64_t length, uint32_t number) -> status {
    out.offset = offset;
    out.length = length;
    out.partition = number;
    out.filesystem = fsat(d, offset, length);
    if (out.filesystem == "NTFS") return status::fine();
    return {statuscode::unreadable, refusal(out.filesystem, number)};
  };

  switch (s.how) {
    case setting::pick::offset: {
      if (s.value >= d.size)
        return {statuscode::unreadable, "is smaller than the offset " + std::to_string(s.value)};
      // An offset carries no length, so the volume may reach to the end of the disk. Partition 0
      // makes a refusal speak of the whole source.
      return choose(s.value, d.size - s.value, 0);
    }
    case setting::pick::number: {
      table t = partitions(d.fd, 0, d.size, readdisk, &d);
      out.tablekind = t.kind;
      if (t.kind.empty()) return {statuscode::unreadable, "holds no partition table"};
      for (const partition& p : t.partitions) {
        if (p.number != s.value) continue;
        // An extended partition is only a container for others, so it is refused by name and not
        // probed for a file system.
        if (p.extended)
          return {statuscode::unreadable, "has partition " + std::to_string(p.number) +
                                              " as an extended partition (it holds the logical "
                                              "ones, numbered from 5)"};
        return choose(p.offset, p.length, p.number);
      }
      return {statuscode::unreadable, "has no partition " + std::to_string(s.value)};
    }
    case setting::pick::first:
      break;
  }
  status whole = choose(0, d.size, 0);
  if (whole.ok()) return whole;
  // BitLocker or a file system at the start is the volume itself, not a table.
  if (out.filesystem.empty() || out.filesystem == "FAT" || out.filesystem == "FAT32") {
    // A FAT boot sector and an MBR end in the same two bytes, 55 AA, so a start taken for FAT is
    // still checked for a table. If there is none, the refusal of the whole source stands.
    table t = partitions(d.fd, 0, d.size, readdisk, &d);
    if (!t.kind.empty()) {
      out.tablekind = t.kind;
      std::string found;
      for (const partition& p : t.partitions) {
        if (p.extended) continue;
        if (choose(p.offset, p.length, p.number).ok()) return status::fine();
        // Builds the list for the message, such as "1 FAT32, 2 unknown", from the name that choose
        // has just left in out.
        found += (found.empty() ? "" : ", ") + std::to_string(p.number) + " " +
                 (out.filesystem.empty() ? "unknown" : out.filesystem);
      }
      // Takes back what the last choose wrote, so out describes the whole disk again and not the
      // last partition refused.
      out.offset = 0;
      out.length = d.size;
      out.partition = 0;
      out.filesystem.clear();
      return {statuscode::unreadable, "is a partitioned disk (" +
                                          std::string(t.kind == "gpt" ? "GPT" : "MBR") +
                                          ") with no NTFS partition" +
                                          (found.empty() ? "" : " (partitions: " + found + ")")};
    }
  }
  return whole;
}

std::vector<uint32_t> ntfspartitions(const std::string& path) {
  std::vector<uint32_t> out;
  layout whole;
  // The status is not needed: a disk that locate refuses can still have its partitions listed, and
  // out has the format and the image by then.
  locate(path, whole);
  if (whole.path.empty() || whole.format == container::format::unsupported) return out;
  disk d;
  platform::fd f;
  // The image that locate opened is used again. A raw source is opened anew, because locate's
  // descriptor closed when it returned.
  if (whole.image) {
    d.image = whole.image;
    d.size = whole.image->size();
  } else {
    if (platform::openread(whole.path, /*direct=*/false, f) != 0) return out;
    int64_t size = platform::sourcesize(f.get());
    if (size <= 0) return out;
    d.fd = f.get();
    d.size = uint64_t(size);
  }
  // The numbers come out in ascending order, and a source without a partition table gives none,
  // even when it is itself one NTFS volume.
  table t = partitions(d.fd, 0, d.size, readdisk, &d);
  for (const partition& p : t.partitions)
    if (!p.extended && fsat(d, p.offset, p.length) == "NTFS") out.push_back(p.number);
  return out;
}

}  // namespace source

}  // namespace ntfs

// The drive table: which drive letters exist, what each one reads, whether its source opens,
// and which are NTFS volumes with their serials. It is the one record of the drives: start-up and
// the drive resynchronisation build it (sync), every other part reads a snapshot of it.
//
// Clients and the table name volumes "C:"; on this system a letter stands for a source: an
// image file, a block device, or a directory (a mounted file system, searched by walking it; it
// opens but is never NTFS). The map comes from the Drives settings key:
//
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\services\nuvrel\Drives]
//   "C:"="/var/lib/nuvrel/sample.ntfs"
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\services\nuvrel\Mounts]
//   "C:"="/mnt/sample"
//
// When that key names no drive, the drives are discovered: block devices that hold an NTFS boot
// sector (from /sys/class/block), and the NTFS partitions ("/dev/loop0#2", see source.h) of
// whole disks the system shows no partition devices for, then mounted file systems (from
// /proc/self/mountinfo, pseudo file systems and file systems already given as a device left out). A
// source keeps its letter across later discoveries; new sources take the lowest free letter from
// C:, and each letter given is logged. The Mounts key says where a drive's volume is mounted; it
// overrides what discovery found.
//
// Drive types follow the Windows numbering: removable block devices (sysfs "removable") are
// removable, optical drives are CD-ROM, other block devices, image files and directories are
// fixed; a source that does not exist has no root.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace ntfs {

namespace drives {

enum class sourcekind : uint8_t { missing, image, device, directory };

// GetDriveType's numbers.
enum drivetype : uint32_t {
  typeunknown = 0,
  typenoroot = 1,
  typeremovable = 2,
  typefixed = 3,
  typeremote = 4,
  typecdrom = 5,
  typeramdisk = 6,
};

struct drive {
  std::u16string name;    // "C:"
  std::string source;     // as configured or discovered
  std::string mountroot;  // where the volume is mounted; empty when not known
  sourcekind kind = sourcekind::missing;
  uint32_t type = typenoroot;
};

// The system view discovery reads (see the file comment).
struct discoverinput {
  std::string classdir = "/sys/class/block";
  std::string devdir = "/dev";
  std::string mountinfo;  // the text of /proc/self/mountinfo
};

// A drive of the table with what the table found of it when it was built.
struct driveentry {
  drive d;
  bool opens = false;   // its source opens as a volume
  bool ntfs = false;    // a fixed drive whose first sector is an NTFS boot sector
  uint64_t serial = 0;  // that boot sector's volume serial
};

// The drive table: the drives of one walk in name order, each with what was found of it. Never
// changed once built, so a reader holding one sees the answers of one walk however many
// questions it asks.
class drivetable {
 public:
  drivetable() = default;
  explicit drivetable(std::vector<driveentry> entries);
  const std::vector<driveentry>& entries() const { return entries_; }
  // The entry of a drive name ("C:", letter in either case); null for any other text or a
  // letter not in the table.
  const driveentry* find(std::u16string_view name) const;
  // The names of the drives whose source opens, and of the NTFS drives, in name order.
  std::vector<std::u16string> opening() const;
  std::vector<std::u16string> ntfsdrives() const;
  // The serial of the NTFS drive of exactly this name ("C:"); 0 for any other name.
  uint64_t serial(std::u16string_view name) const;
  // Whether any drive's source opens.
  bool anyopens() const;

 private:
  std::vector<driveentry> entries_;
};

// The published table, never null (empty before the first walk that could be built). A reader
// that asks several questions asks them of one snapshot. Any thread; never waits for a walk,
// except that the first call of a process in which nothing was published yet walks first.
std::shared_ptr<const drivetable> snapshot();
// A copy of the published drive of a name ("C:", letter in either case); nullopt for any other
// text or a letter not in the table. Any thread, as snapshot().
std::optional<drive> find(std::u16string_view name);

// Walks the drives (the Drives key when it names a drive, else discovery over the system), builds
// the table and publishes it in one step. The walk and the build read settings, sysfs, and the
// first sector of every source with no lock held that a reader takes; syncs run one at a time (a
// second waits for the first). A table in which no source opens leaves the published one as it
// was when that one has a drive that opens, with a log line; so does running out of memory, which
// returns nomemory. Start-up and the drive resynchronisation.
status sync();
// The same with discovery over the given system view; for tests.
status sync(const discoverinput& in);
// The same over a list already walked (kind and type as given): built and published by the same
// rule; for tests.
status sync(const std::vector<drive>& list);

// The system's drive list in name order: the Drives key when it names a drive, else discovery
// over in keeping the letters of previous, with the Mounts key applied and each source's kind and
// type looked up now. A configured drive whose source is missing or cannot be opened is logged
// with the reason. Publishes nothing; takes no lock.
std::vector<drive> walk(const discoverinput& in, const std::vector<drive>& previous);
// The table of a list: each source opened as a volume, the first sector of each fixed one read.
// Takes no lock; throws std::bad_alloc when memory runs out.
drivetable build(const std::vector<drive>& list);

// "X:" for a letter A...Z (either case); empty for anything else.
std::u16string drivename(char letter);
// The letter of a drive name, upper case; 0 when name is not a letter and a colon.
char driveletter(std::u16string_view name);
// The drive letter of a drive text as a caller writes it: "X:" or "X:\..." with X a letter
// A...Z in either case; the letter upper-cased. Nullopt for anything else ("", "C", "CC:",
// "1:", "C:x").
std::optional<char16_t> parseletter(std::u16string_view text);

// ---- Parts of the walk, exposed so that tests can feed them fake systems. ----

// The Drives key's entries (names "A:"..."Z:", string values, empty ones left out) with their
// Mounts entries, in name order; kind and type are not filled in. An entry that is no drive (a
// name that is not a letter and a colon, a value that is not a string) is logged.
std::vector<drive> fromsettings();
// Sets mountroot from the Mounts key for each drive it names.
void applymounts(std::vector<drive>& list);

// What a source is now: stats the path (following links). A block device's type comes from
// sysfsdev/<major>:<minor> (sysfsdev is normally /sys/dev/block).
struct sourceinfo {
  sourcekind kind = sourcekind::missing;
  uint32_t type = typenoroot;
  int error = 0;  // why it is missing: stat's errno, or ENODEV for a FIFO, socket, char device
};
sourceinfo classify(const std::string& source, const std::string& sysfsdev = "/sys/dev/block");

// Drive type of the block device whose sysfs directory is sysdir (a partition's removable
// flag is its disk's): typecdrom for a SCSI device of type 5 or an "sr" device, typeremovable
// when "removable" reads 1, typefixed otherwise, including when the files cannot be read.
uint32_t blocktype(const std::string& sysdir);

// One line of /proc/self/mountinfo.
struct mountentry {
  uint32_t major = 0;
  uint32_t minor = 0;
  std::string root;        // the part of the file system mounted here
  std::string mountpoint;  // octal escapes (\040) decoded
  std::string fstype;
  std::string source;
};
// Parses mountinfo text (with libmount); malformed lines are skipped.
std::vector<mountentry> parsemountinfo(std::string_view text);
// File systems that hold no user files (proc, sysfs, tmpfs, cgroup...): never drives.
bool ispseudo(std::string_view fstype);

// One block device of /sys/class/block.
struct blockentry {
  std::string name;     // sysfs name, e.g. "sdb1"
  std::string devpath;  // devdir/name, "!" in the name read as "/"
  uint32_t major = 0;
  uint32_t minor = 0;
  uint64_t sectors = 0;  // 512-byte units
  uint32_t type = typefixed;
  bool partition = false;      // a partition of a disk (sysfs "partition")
  bool haspartitions = false;  // a disk the system shows partition devices of
};
// The devices listed in classdir (normally /sys/class/block), in name order; devices of no
// size are left out.
std::vector<blockentry> scanblock(const std::string& classdir, const std::string& devdir);
// True when the source setting (source.h) offers an NTFS volume: the source is one, or holds
// one in a partition, directly or in an image format. Never logs.
bool holdsntfs(const std::string& path);
// True when the first sector of the file or device at path is an NTFS boot sector. Never logs.
bool startsntfs(const std::string& path);

// Discovery over the given system view (see the file comment). Drives of previous keep their
// letters when their source is found again. Logs "drives::discover: ..." for each letter it
// gives and when it finds nothing.
std::vector<drive> discover(const discoverinput& in, const std::vector<drive>& previous);

}  // namespace drives

}  // namespace ntfs

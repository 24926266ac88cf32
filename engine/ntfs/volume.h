// An NTFS volume opened on a reader: the $MFT's place on it, and the reading of single records
// and clusters. File content is content.h's, names and sizes filenames.h's, full paths
// paths.h's, the bulk enumeration enumerate.h's. What belongs to one call (its cancel flag, the
// content it could not read) is that call's ntfs::scanstate (scanstate.h), not the volume's.
//
// Calling order: construct on a reader and the volume's geometry, load, then enumerations
// (ntfs::findfiles) and record and content reads, several at once from several threads if need
// be, then destroy. The reader must outlive the object; the geometry is copied.
// ntfs::openntfs (below) does the opening and loading for a drive, and its ntfsdrive owns
// reader and volume together.
//
//   ntfs::opened o = ntfs::openntfs(u"C:", u"C:");
//   if (!o.result.ok()) ...;  // o.why: which step refused
//   ntfsvolume& v = o.drive->volume();
//   findrequest q;
//   q.test = &test;  // a recordtest of the caller's: which names and content pass
//   q.startcallback = search::posttotal; q.chunkcallback = search::poststep;
//   q.entrycallback = search::postresult; q.cancel = &forwarder.cancel;
//   status s = ntfs::findfiles(v, &port, q);  // returns after runtime::iocp::keyend was posted to
//   port
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/runs.h"
#include "platform/status.h"

namespace ntfs {

class pathcache;

class ntfsvolume {
 public:
  // scope: a drive name, optionally followed by a folder ("C:", "C:\Users"); only records whose
  // path begins with it (ASCII case ignored) are reported, and its first two characters start
  // every path.
  ntfsvolume(const ntfsgeometry& geometry, ntfs::reader* source, std::u16string scope);
  ~ntfsvolume();
  ntfsvolume(const ntfsvolume&) = delete;
  ntfsvolume& operator=(const ntfsvolume&) = delete;

  // Reads $MFT record 0 and maps the $MFT, following its extents through its attribute list.
  // First bounds the geometry by the source: a boot sector that claims more clusters than the
  // reader's size holds is cut to what it holds (one log line). The $MFT then ends at its first
  // run that lies beyond the volume or maps clusters an earlier run mapped (one log line each);
  // the records cut off beyond the volume count as unreadable (see lost). Leaves the volume
  // without runs (every record read then fails and an enumeration reports nothing) and returns
  // unreadable, with the reason, when the $MFT lies beyond the source, when record 0 is short,
  // unreadable or not a FILE record, when its $DATA does not decode, or when the cluster size is
  // below 1024, above the pool chunk, not a power of two, or smaller than a record; nomemory
  // when memory runs out. Never ends the process.
  status load();

  bool loaded() const { return records_ > 0; }
  const ntfsgeometry& geometry() const { return geometry_; }
  ntfs::reader& source() const { return *source_; }
  uint32_t clustersize() const { return geometry_.clustersize; }
  uint32_t recordsize() const { return geometry_.recordsize; }
  // The runs of the $MFT's unnamed $DATA, all extents merged.
  const runmap& mftruns() const { return mftruns_; }
  // Records the $MFT holds: its data size (bounded by its runs and the source) over the record
  // size.
  uint64_t records() const { return records_; }
  // Records the $MFT claims beyond records() that lie past the end of the source: a truncated
  // image or device. An enumeration counts them as unreadable.
  uint64_t lost() const { return lost_; }
  const std::u16string& scope() const { return scope_; }
  const std::u16string& drive() const { return drive_; }
  ntfs::pathcache& paths() { return *paths_; }

 private:
  status loadmft();

  // Constant after load.
  ntfsgeometry geometry_;
  ntfs::reader* source_;
  std::u16string scope_;
  std::u16string drive_;
  runmap mftruns_;
  uint64_t records_ = 0;
  uint64_t lost_ = 0;

  std::unique_ptr<ntfs::pathcache> paths_;  // thread-safe
};

// --- records and clusters ----------------------------------------------------------------------

// Reads record number into buffer (at least recordsize bytes) and removes its update sequence.
// norecord for a number past the $MFT; unreadable, saying where, when the record lies past the
// end of the source or in a hole of the $MFT's runs, or cannot be read whole. The signature is
// not tested. Any thread.
status readrecord(ntfsvolume& v, uint64_t number, std::span<uint8_t> buffer);
// The same, with the update sequence left in place (as a chunk of the enumeration holds it).
status readrawrecord(ntfsvolume& v, uint64_t number, std::span<uint8_t> buffer);
// One cluster; empty when the LCN lies beyond the volume or the read comes back short.
std::vector<uint8_t> readcluster(ntfsvolume& v, uint64_t lcn);

// Reads amount bytes from the start of cluster lcn into buffer, in reads of at most 16 MiB.
// badargument for a negative amount; unreadable, saying where, for a range beyond the volume
// or a read that came back short.
status get(ntfsvolume& v, uint64_t lcn, int64_t amount, uint8_t* buffer);

// A drive opened as NTFS: its reader and the loaded volume over it, one owner for both, so that
// the volume is released and destroyed before the reader it reads closes.
class ntfsdrive {
 public:
  ntfsdrive(volumeptr reader, const ntfsgeometry& geometry, std::u16string scope);
  ~ntfsdrive();
  ntfsdrive(const ntfsdrive&) = delete;
  ntfsdrive& operator=(const ntfsdrive&) = delete;

  ntfsvolume& volume() { return volume_; }

 private:
  volumeptr reader_;  // declared first: destroyed after the volume
  ntfsvolume volume_;
};

// Why a drive did not open as NTFS; each caller words it for its own answer.
enum class refusal : uint8_t {
  none,
  nodrive,  // the name is not in the drive list
  noopen,   // its source does not open
  notntfs,  // the boot sector cannot be read or is not NTFS
  noload,   // the volume's $MFT does not load (result says why)
};

struct opened {
  std::unique_ptr<ntfsdrive> drive;  // null unless result is fine
  refusal why = refusal::none;
  status result;          // nodrive, why the source did not open, unreadable, or load's failure
  bool bootread = false;  // the boot sector was read (whether or not it is NTFS)
  std::optional<ntfsgeometry> geometry;  // the boot sector's, when it is NTFS (noload too)
};

// How a drive is opened.
struct openoptions {
  // False: the volume is left unloaded, for a caller with its own checks to make first; it
  // loads the volume itself.
  bool load = true;
};

// Opens a drive name ("C:"; drives::find) as NTFS, read as the "ReadCache" rule says
// (openreading), and loads its volume with scope (the drive name, optionally followed by a
// folder). Any thread; the result belongs to the caller.
opened openntfs(std::u16string_view drivename, std::u16string scope, const openoptions& how = {});
// The same on a source opened (opensource, openreading): without its reader, noopen with its
// reason.
opened openntfs(openedvolume source, std::u16string scope, const openoptions& how = {});

}  // namespace ntfs

// The index manager: one index per NTFS volume, keyed by the volume's serial, in the folder
// the setting "IndexLocation" names (<folder>/<serial in hex>.db). Opens the existing indexes
// at start and follows each volume's change journal, builds an index from a volume's MFT on
// request, applies the journal's creations, deletions and renames (and takes the size and time
// of each file the journal says was made or changed from its MFT record), and closes every
// index at stop with its journal position stored.
//
// An open index is its database (db.h), the source of truth kept across restarts, and the
// same rows in memory (names.h), which the index search scans. Both change together.
//
// An index belongs to one drive and its source (the image or device the drive map names),
// stored in the file beside the rows: volumes copied from one another, or made to look so,
// share a serial, and one drive's index must never answer for another. The index of a serial
// serves the drive that owns it; another drive with that serial has none (its build and its
// index searches are refused, with a log line) until the owner's file is removed. A file
// written before indexes had owners is adopted by a drive only when the journal identity it
// stores is that drive's journal's; otherwise it is rebuilt for the drive (left alone, with a
// log line, when another drive of the map has the same serial and may be its owner). A file
// whose source no drive of the map has now is rebuilt for the drive asking; one whose source
// has another letter now follows it there (the source is the volume, the letter its name).
//
// The journal's identity is stored beside its position. When an index is opened and its
// journal was created again since, or has dropped records the index never saw, the index no
// longer says what the volume holds: it is rebuilt from the MFT (through the builder the
// service hands to init), with a log line saying why.
//
// Threads: init and deinit on the service's main thread; resync and build on RPC threads;
// addentry on the pool's workers during a build; syncindex on a volume's journal monitor;
// lookup anywhere. The table of open indexes has one lock, under which a volume's check,
// open and registration form one step.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/db.h"
#include "engine/index/names.h"
#include "engine/journal/journal.h"
#include "platform/iocp.h"
#include "platform/lock.h"
#include "platform/status.h"

namespace ntfs {
class ntfsvolume;
}

// Named indexes, not index: <strings.h> declares index() in the global namespace.
namespace indexes {

class loader;
class collector;

// One open index. Lives until deinit (or until a failed build or a rebuild closes it); a
// holder of the pointer may use it after that, finding the database closed.
struct openindex {
  uint64_t serial = 0;
  std::u16string drive;
  db::ownerinfo owner;  // the drive ("C:") and source whose volume it lists
  std::string path;
  db store;
  nametable names;
  // Held while a journal buffer is applied, and by deinit before it closes the database, so
  // that no buffer is half applied when the database closes.
  platform::mutex applymu;
  // The journal position the rows reflect (stored as maxusn with each buffer).
  int64_t applied NV_GUARDED_BY(applymu) = 0;
  bool journal NV_GUARDED_BY(applymu) = false;  // a journal state was set up for it
  // Why the file did not take the last journal buffer (its position stays), or empty.
  std::string behind NV_GUARDED_BY(applymu);
  // While a build enumerates: where its entries go to be written (see index.cpp).
  std::atomic<loader*> loading{nullptr};
  // While a refresh enumerates: where its entries go to be compared with the rows.
  std::atomic<collector*> collecting{nullptr};
  // Set while a refresh runs: the rows answer searches as they were until it ends.
  std::atomic<bool> refreshing{false};
  // Why the rows no longer follow the volume (its journal could not be followed), or null.
  std::atomic<const char*> stale{nullptr};

  // Whether the rows are whole: an index being built answers no search (a part of the names
  // would pass for all of them), and a second build of the volume waits for the first.
  bool ready() const { return state_.load() == whole; }
  // Waits until the build that made this index has ended; true when the index is whole.
  bool awaitbuilt();
  void settle(bool built);

 private:
  enum : int { building, whole, gone };
  std::atomic<int> state_{building};
  platform::mutex statemu_;
  platform::condvar settled_;
};

// Runs a whole build of the drive's index ("C:"), as buildindex does but for no client: how
// the service rebuilds an index that no longer matches its volume.
using builder = std::function<void(std::u16string_view drive)>;

// Reads "IndexLocation" (one trailing separator removed), "IndexAutoBuild" and
// "IndexRefreshInterval", and opens the existing indexes. refresh runs a refresh of a drive's
// index (as refresh below, for no client), returning at once as rebuild does.
void init(builder rebuild = {}, builder refresh = {});
// Opens the index of each NTFS drive that has a complete index file and is not open yet,
// and starts its journal monitor; rebuilds each open index that is stale. With
// "IndexAutoBuild" set, each NTFS drive that has no index file gets one built too. Every build
// goes through the builder, which the service makes return at once (the build runs after).
void resync();
// How a build ended: the index was built (or an existing file of the drive opened), the
// drive has an index already (nothing done), nothing was built because the enumeration did not
// go through, or the service keeps no usable index for the drive (no location, an unusable
// folder or file, another drive's index of the same serial: the log says which).
enum class built { built, present, failed, unusable };
// How a build or refresh ended, and for failed and unusable why, when the reason is the
// index's own (the file could not be opened, written or read); an enumeration that did not go
// through is the caller's to say.
struct buildresult {
  buildresult(built h, status s = {}) : how(h), result(std::move(s)) {}
  built how;
  status result;
  bool operator==(built h) const { return how == h; }
};
// Builds the volume's index from its MFT: enumerate runs the enumeration, which hands each
// entry to addentry, and says whether it went through (false: cancelled or failed, and the
// unfinished index is removed so that the next build starts whole). An index already open is
// left alone.
buildresult build(ntfs::ntfsvolume& volume, const std::function<bool()>& enumerate);
// Makes the open index of the volume's drive list what the volume holds now, by difference:
// enumerate runs one enumeration (as for build, handing each entry to addentry) and says how it
// ended; then only the rows that differ are written, with the volume's fingerprint, in one
// transaction. Journal buffers wait meanwhile; searches are answered from the rows as they were
// while the volume is read. A drive without an index (or with a stale one, or another drive's)
// goes to build instead. built: refreshed; present: the drive's index was being built, and is
// whole now; failed: nothing was written when the enumeration was cancelled (the fingerprint
// stays, so the next comparison refreshes again), and when it failed otherwise (the $MFT could
// not be read whole) the index is removed as a failed build's is, so that the next build starts
// whole; unusable: as for build.
buildresult refresh(ntfs::ntfsvolume& volume, const std::function<status()>& enumerate);
// Compares the fingerprint of each open, whole index that follows no change journal, or whose
// journal has no records since the fingerprint was stored, with its volume's now, and hands
// each that differs to the refresher. Cheap: a few records and the $MFT's bitmap read per
// volume. Run by resync and every "IndexRefreshInterval" seconds.
void recheck();
// One entry of the enumeration, in the shape of the search's result function.
void addentry(platform::completionport* unused, uint64_t serial, int64_t reference, int64_t parent,
              int64_t time, int32_t nameoffset, std::u16string_view text, int64_t size);
// Another name of an entry (a DOS short name, another hard link's), in the shape of the
// enumeration's alias function: a name search finds the entry by it too.
void addalias(uint64_t serial, int64_t reference, int64_t parent, std::u16string_view name);
void removeentry(uint64_t serial, uint64_t reference);
// Only the name changes, unless parent is given (a rename that moved the file).
void renameentry(uint64_t serial, uint64_t reference, std::u16string_view name,
                 const uint64_t* parent = nullptr);
// The journal handler of every indexed volume: applies the records of one journal read and
// stores next as the position, in one transaction. A deletion wins over a creation in the same
// record; a creation or new name of a record that has a row gives it that name and folder. The
// files a read created, or changed in data, basic information or name, have their MFT records
// read once each, and their rows take the size and time the MFT search reports.
// Fails when they could not be applied (memory ran out, the file did not take a write): what
// was applied is kept, the position is not moved, and the journal hands the same records
// again; until a later read is taken whole, the index's state says it is behind.
status syncindex(uint64_t serial, const std::vector<journal::usnrecord>& records, int64_t next);
// The journal's lost handler of every indexed volume: its journal can no longer be followed
// (why says so). The index is marked stale, with a log line, and its file is rebuilt at the
// next start, or by resync.
void journallost(uint64_t serial, const char* why);
// The state of a drive's index in a few words, for a client to show: "none", "being built",
// "being refreshed", "behind its change journal: WHY ...", "current, following the change
// journal", "as of its build or last refresh (the volume has no change journal to follow;
// ...)", or "stale: WHY ...". Empty when no location is set.
std::string state(std::u16string_view drive);
// Why the drive's last build or refresh failed on its index file (it could not be opened or
// written: a full disk, say), or empty when it did not end so.
std::string failure(std::u16string_view drive);
// The open index of a volume, or null.
std::shared_ptr<openindex> lookup(uint64_t serial);
// The open index of the drive ("C:", or a path on it) whose volume has this serial, only when
// the index belongs to that drive and its source now; null otherwise, with foreign set (and a
// log line) when the serial's index is another drive's.
std::shared_ptr<openindex> lookup(std::u16string_view drive, uint64_t serial, bool& foreign);
// Whether a location is set: without one no index is opened, built or searched.
bool configured();
// The file of a volume's index; empty when there is no location or the path is too long.
std::string filepath(uint64_t serial);
// Stores each open index's journal position and closes it.
void deinit();

}  // namespace indexes

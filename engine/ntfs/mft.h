// One operation's view of an NTFS volume: the $MFT's place on the volume, the reading of single
// records, clusters and file content, full paths from parent chains, and the bulk enumeration
// of every record on the thread pool.
//
// Calling order: construct on a reader and the volume's geometry, load, then either one
// mft::findfiles or record reads (recovery), then release and destroy. The reader must outlive
// the object; the geometry is copied.
//
//   volumeptr r = opensource(path);
//   std::optional<ntfsgeometry> g = parsebootsector(readbootsector(r.get()));
//   ntfsvolume v(*g, r.get(), u"C:");
//   if (!v.load().ok()) ...;
//   findrequest q;
//   q.test = &test;  // a recordtest of the caller's: which names and content pass
//   q.startcallback = search::posttotal; q.chunkcallback = search::poststep;
//   q.entrycallback = search::postresult; q.cancel = &forwarder.cancel;
//   status s = mft::findfiles(v, &port, q);  // returns after iocp::keyend was posted to port
//   v.release();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/bitmap.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/runs.h"
#include "engine/ntfs/volume.h"
#include "engine/runtime/cancel.h"
#include "platform/iocp.h"
#include "platform/lock.h"
#include "platform/status.h"

// Takes one piece of a file's content. Returns false to stop the stream: no further piece is
// read or delivered.
using chunksink = bool (*)(void* context, const uint8_t* bytes, uint32_t count);
// Takes a stretch of a file that holds no data: count bytes (not 0) that read as zeros, a hole
// of a sparse file or the part past the initialized size, however long. Returns false to stop
// the stream.
using holesink = bool (*)(void* context, uint64_t count);

// Called once per reported record, from several pool threads at once: the search port, the
// volume serial, the record number, the parent's record number, the chosen name's modification
// time, where the name starts in the path, the full path (valid during the call only) and the
// size. search::postresult has this shape.
using entrycallback = void (*)(platform::completionport* port, uint64_t serial, int64_t entry,
                               int64_t parent, int64_t time, int32_t nameoffset,
                               std::u16string_view path, int64_t size);

// The content of one file under test, fed in stream order.
class contenttest {
 public:
  virtual ~contenttest() = default;
  // Takes the next piece; true once the content has passed (no later piece is needed).
  virtual bool take(const uint8_t* bytes, uint32_t count) = 0;
};

// Which records an enumeration reports, beyond its own rules: the caller's name and content
// tests (the search's matchers implement it). Called from several pool threads at once.
class recordtest {
 public:
  virtual ~recordtest() = default;
  // False: names are not tested (a record passes when its first name does not begin with '$').
  virtual bool testsnames() const = 0;
  // Whether one name (never one beginning with '$') passes.
  virtual bool passes(std::u16string_view name) const = 0;
  // False: content is not tested.
  virtual bool testscontent() const = 0;
  // A test of one file's content; null when memory runs out.
  virtual std::unique_ptr<contenttest> content() const = 0;
};

// What mft::findfiles looks for and whom it tells. Every callback gets the port handed to
// findfiles; each may be null (no cancel flag: never cancelled).
struct findrequest {
  const recordtest* test = nullptr;  // null: every name passes, content is not tested
  bool deleted = false;              // records not in use only
  // The records the $MFT holds, once before the first read, when there are any
  // (search::posttotal).
  void (*startcallback)(platform::completionport* port, int64_t unused, int64_t total) = nullptr;
  // The records of each chunk that was read and parsed (search::poststep); never 0.
  void (*chunkcallback)(platform::completionport* port, int64_t records) = nullptr;
  ::entrycallback entrycallback = nullptr;
  // With clusters (the volume's $Bitmap, which must outlive the enumeration): each reported
  // record goes to reusedcallback instead, with entrycallback's arguments and the share of its
  // clusters now in use (bitmap::reused; -1 when it could not be told).
  const bitmap::clustermap* clusters = nullptr;
  void (*reusedcallback)(platform::completionport* port, uint64_t serial, int64_t entry,
                         int64_t parent, int64_t time, int32_t nameoffset, std::u16string_view path,
                         int64_t size, int32_t reused) = nullptr;
  // A folder's size goes to entrycallback as -1 (none) rather than 0, so that a client can leave
  // it blank instead of showing an empty file, and the index build marks its folders.
  bool sizelessfolders = false;
  // For each record reported, each of its other names (a DOS short name, another hard link's
  // name; none beginning with '$') with the folder it is in: a name search matches them too,
  // so an index that is to answer as the search does keeps them. Null: not wanted.
  void (*aliascallback)(uint64_t serial, int64_t entry, int64_t parent,
                        std::u16string_view name) = nullptr;
  // Runs the work of one chunk (its parse and its callbacks) on the pool thread that has it:
  // search::batched, so that a chunk's messages reach the port together. Null: run as is.
  void (*aroundchunk)(platform::completionport* port, void (*work)(void*), void* context) = nullptr;
  // The call's flag, tested before each read, each chunk and each content piece.
  const runtime::cancelflag* cancel = nullptr;
};

class ntfsvolume;
namespace mft {
class pathcache;
struct scan;
status findfiles(ntfsvolume& v, platform::completionport* port, const findrequest& request);
status parsechunk(ntfsvolume& v, const findrequest& request, std::span<uint8_t> records,
                  uint64_t first);
}  // namespace mft

class ntfsvolume {
 public:
  // scope: a drive name, optionally followed by a folder ("C:", "C:\Users"); only records whose
  // path begins with it (ASCII case ignored) are reported, and its first two characters start
  // every path.
  ntfsvolume(const ntfsgeometry& geometry, volumes::reader* source, std::u16string scope);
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
  // Drops the matchers of the last enumeration. The caches stay until destruction.
  void release();
  // Waits until the last enumeration has processed every chunk (at once when none ran).
  void wait();

  bool loaded() const { return records_ > 0; }
  const ntfsgeometry& geometry() const { return geometry_; }
  volumes::reader& source() const { return *source_; }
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
  mft::pathcache& paths() { return *paths_; }

  // Set by mft::findfiles for the enumeration; null otherwise.
  const recordtest* test() const { return test_; }
  bool testscontent() const { return test_ && test_->testscontent(); }
  bool cancelled() const { return cancel_ && cancel_->isset(); }
  // Content that could not be had since the last enumeration began (or since the volume was
  // made, for a recovery): a read that failed, a run beyond the volume, data in a form that
  // cannot be decoded. bytes is how much of the stream was lost there (0 when not known, such
  // as where the stream ended early); reason says why, for the log and the user. What a
  // content test saw there was not the file's, and a recovery that met one is not whole.
  // The first reason is kept. Any thread.
  void contentfailed(uint64_t bytes, std::string_view reason);
  uint64_t contentfailures() const { return contentfailures_.load(std::memory_order_relaxed); }
  uint64_t contentlost() const { return contentlost_.load(std::memory_order_relaxed); }
  // The first failure's reason; empty when there was none.
  std::string contentreason() const;
  // The flag that stops reads of this volume's records and content outside an enumeration
  // (a recovery); null: never cancelled. Set before the reads start.
  void setcancel(const runtime::cancelflag* cancel) { cancel_ = cancel; }
  // Streams as stored: an encrypted stream's clusters (ciphertext) are delivered as they are
  // instead of being a content failure. For a recovery that asked for them; set before the reads.
  void setrawcontent(bool raw) { rawcontent_ = raw; }
  bool rawcontent() const { return rawcontent_; }

 private:
  friend status mft::findfiles(ntfsvolume&, platform::completionport*, const findrequest&);
  friend status mft::parsechunk(ntfsvolume&, const findrequest&, std::span<uint8_t>, uint64_t);
  status loadmft();

  // Constant after load.
  ntfsgeometry geometry_;
  volumes::reader* source_;
  std::u16string scope_;
  std::u16string drive_;
  runmap mftruns_;
  uint64_t records_ = 0;
  uint64_t lost_ = 0;

  // Set by findfiles before the first read, read by the pool threads.
  const recordtest* test_ = nullptr;
  const runtime::cancelflag* cancel_ = nullptr;
  bool rawcontent_ = false;
  std::shared_ptr<mft::scan> last_;
  std::atomic<uint64_t> contentfailures_{0};
  std::atomic<uint64_t> contentlost_{0};
  mutable platform::mutex reasonlock_;
  std::string contentreason_ NV_GUARDED_BY(reasonlock_);

  std::unique_ptr<mft::pathcache> paths_;  // thread-safe
};

// --- records and clusters ----------------------------------------------------------------------

// Reads record number into buffer (at least recordsize bytes) and removes its update sequence.
// False when the record lies outside the $MFT's runs or cannot be read whole. The signature is
// not tested. Any thread.
bool readrecord(ntfsvolume& v, uint64_t number, std::span<uint8_t> buffer);
// The same, with the update sequence left in place (as a chunk of the enumeration holds it).
bool readrawrecord(ntfsvolume& v, uint64_t number, std::span<uint8_t> buffer);
// One cluster; empty when the LCN lies beyond the volume or the read comes back short.
std::vector<uint8_t> readcluster(ntfsvolume& v, uint64_t lcn);

namespace mft {

// Reads amount bytes from the start of cluster lcn into buffer, in reads of at most 16 MiB.
// True when every byte was read; false for a negative amount or a range beyond the volume.
bool get(ntfsvolume& v, uint64_t lcn, int64_t amount, uint8_t* buffer);

}  // namespace mft

// --- attribute lists, names and sizes ----------------------------------------------------------

// The bytes of an $ATTRIBUTE_LIST: its value when resident, otherwise its data read whole into
// storage (a list is read whole because entries cross cluster boundaries). False when the data
// cannot be read or claims more than 4 MiB.
bool readlist(ntfsvolume& v, const attributes::attribute& list, std::vector<uint8_t>& storage,
              std::span<const uint8_t>& out);

// Visits the entries of an $ATTRIBUTE_LIST in order until visit(const listentry&) returns
// false. False when the list cannot be read.
template <typename F>
bool walklist(ntfsvolume& v, const attributes::attribute& list, F&& visit) {
  std::vector<uint8_t> storage;
  std::span<const uint8_t> bytes;
  if (!readlist(v, list, storage, bytes)) return false;
  ntfs::cursor c(bytes);
  listentry e;
  while (attributelist::next(c, e))
    if (!visit(e)) break;
  return true;
}

namespace mft {

// A record's $FILE_NAME values in record order. When the base record holds none, those of the
// records its $ATTRIBUTE_LIST names, in list order (files with many links keep every name in
// extension records). The names point into the record or into arena.
struct namelist {
  std::vector<names::filename> names;
  std::vector<uint8_t> arena;
};

// Fills out with the names of the record whose attributes are map (number is its own record
// number, ~0 when unknown; extension records whose base reference names another record are
// skipped). Reads at most 4,096 list entries and 1,024 extension records, and keeps only the
// $FILE_NAME values in the arena; an arena or name vector that grew past 64 KiB or 1,024
// names is given back on the next call. False when there is none, or, with a log line, when
// memory runs out.
bool filenames(ntfsvolume& v, uint64_t number, const attributemap& map, namelist& out);

// What the size rule and the names need of a record, gathered on the way through its
// attributes: whether it holds an unnamed $DATA and that stream's size (a resident value's
// length, or the first non-resident extent's data size), and its first $ATTRIBUTE_LIST.
struct recordparts {
  bool data = false;
  uint64_t datasize = 0;
  std::optional<attributes::attribute> list;
};
// filenames from the (fixed-up) record itself in a single walk of its attributes, which also
// gives map (attributes::get(record)) and parts: the attributes decoded once, as the enumeration
// does for every record.
bool filenames(ntfsvolume& v, uint64_t number, std::span<const uint8_t> record, attributemap& map,
               namelist& out, recordparts& parts);
// The size rule: the first non-zero data size among the names; else the unnamed $DATA of the
// record; else the same through the records its $ATTRIBUTE_LIST names; else 0.
uint64_t filesize(ntfsvolume& v, uint64_t number, const recordparts& parts,
                  std::span<const names::filename> names);

}  // namespace mft

// --- content -----------------------------------------------------------------------------------

// The record's unnamed $DATA stream, with its extents gathered through the $ATTRIBUTE_LIST when
// it has one. With a sink: delivers the stream piece by piece (a resident value in one piece,
// clusters in pieces of at most 4 MiB, holes and the part past the initialized size as zeros,
// an unreadable piece as zeros) until the sink returns false, and returns false. The stream ends
// early where its runs end, where a run maps clusters an earlier run mapped (the file system
// never does; a run list that did could have the volume read many times over), where a run lies
// beyond the volume, or where the volume's cancel predicate says so. Without a sink: true when
// the volume's content matcher matches the stream, and true when there is no content matcher;
// the matcher sees at most 1 MiB of any stretch of zeros and the rest of the stretch is skipped
// without being walked (a hole of a sparse file may be terabytes long). False, with a log line,
// when memory runs out.
bool readcontent(ntfsvolume& v, std::span<const uint8_t> record, const attributemap& map,
                 chunksink sink, void* context);

namespace mft {

// The same for one $DATA attribute on its own: a resident unnamed value, or the clusters of
// one non-resident extent bounded by its own sizes (an extension extent, whose sizes are 0,
// gives nothing).
bool parseContent(ntfsvolume& v, const attributes::attribute& data, chunksink sink, void* context);

// Where one $DATA stream of a record lies: a resident value, or its runs (every extent merged,
// those past the base record found through its $ATTRIBUTE_LIST) with its sizes as the first
// extent gives them. value points into the record or into held: the struct is not copied.
struct datastream {
  bool resident = false;
  std::span<const uint8_t> value;  // resident
  std::vector<uint8_t> held;       // a resident value copied out of an extension record
  runmap runs;                     // non-resident: every extent, merged
  uint64_t datasize = 0;
  uint64_t initialized = 0;
  // From the extent at VCN 0: stored in compression units of 2^unitshift clusters, or
  // encrypted (its clusters are not the file's bytes).
  bool compressed = false;
  bool encrypted = false;
  uint16_t unitshift = 0;
};

// Fills out with the $DATA stream called name (u"": the unnamed one) of the base record number
// whose attributes are map. The runs end early where an extent cannot be found or read. False
// when the record has no such stream, or, with a log line, when memory runs out.
bool openstream(ntfsvolume& v, uint64_t number, const attributemap& map, std::u16string_view name,
                datastream& out);

// The content stream of a record whose number is known (no need to take it from the header).
bool readcontent(ntfsvolume& v, uint64_t number, std::span<const uint8_t> record,
                 const attributemap& map, chunksink sink, void* context);
// The same with holes and the part past the initialized size handed to hole as counts instead
// of zeros to sink (null: as zeros), consecutive ones as one, so that a sparse file costs what
// its data costs. Data pieces and hole counts come in stream order.
bool readcontent(ntfsvolume& v, uint64_t number, std::span<const uint8_t> record,
                 const attributemap& map, chunksink sink, holesink hole, void* context);
// The same for the $DATA stream called name (u"": the unnamed one), such as a journal's "$J".
bool readcontent(ntfsvolume& v, uint64_t number, std::span<const uint8_t> record,
                 const attributemap& map, std::u16string_view name, chunksink sink, holesink hole,
                 void* context);

// --- paths -------------------------------------------------------------------------------------

// The full path of the entry whose chosen $FILE_NAME is name: the drive, the names of the
// directories from the root down (each directory contributes its longest name), name.
// parent receives the low 48 bits of the name's parent reference. A climb that cannot read a
// record gives the drive then the names found so far; one that meets a record without names,
// loops, or runs deeper than 16384 directories gives the drive, "<unknown>\", then name (also
// when memory runs out); a path longer than 32,767 units gives the drive, "<too long>\", then
// name; a name whose folder chain meets a parent reference that names a record reused since
// (or not a folder) gives "C:\<orphan>\", the names below that link, then name (paths.h). Each
// directory's path is cached in the volume, so a directory is read about once. Any thread.
std::u16string construct(ntfsvolume& v, const names::filename& name, uint64_t* parent);
// The same into a caller's buffer (no allocation once it has grown).
void construct(ntfsvolume& v, const names::filename& name, std::u16string& path, uint64_t& parent);

// --- enumeration -------------------------------------------------------------------------------

// Whether a path lies in a search's scope ("C:\\Users", a trailing backslash or not): it is
// the scope's folder or lies below it, whole names compared with A-Z folded ("C:\\Users\\bob"
// holds "C:\\Users\\bob\\x", not "C:\\Users\\bobby"). The enumeration reports only such
// records; the index search keeps to the same rule.
bool inscope(std::u16string_view path, std::u16string_view scope);

// One file as the enumeration reports it, read from its record alone: the chosen name and
// its folder, that name's modified time, and the size by the size rule.
struct fileinfo {
  std::u16string name;
  uint64_t parent = 0;    // the record number of the chosen name's folder
  uint64_t modified = 0;  // FILETIME
  uint64_t size = 0;
  bool folder = false;
};
// False when the record does not read, is not in use or not a base record, holds no name, or
// has another sequence number than reference gives (the file is gone and its record reused;
// a sequence of 0 in reference is not compared).
bool describe(ntfsvolume& v, uint64_t reference, fileinfo& out);

// Reads the whole $MFT in chunk-size reads through the memory pool and the thread pool,
// parses each chunk on the pool thread that completes it, and calls the request's callbacks:
// startcallback with the record count, entrycallback for each record of number 24 or more that
// is in use (not in use with request.deleted), is a base record, has a name passing the name
// test (names beginning with '$' never pass), whose unnamed data passes the content test, and
// whose path begins with the scope; chunkcallback once per chunk read and parsed. A chunk that
// cannot be read whole (an I/O error, the end of the source) is an error of that chunk: logged
// with its reason and counted, and none of its records is reported. Stops issuing reads when
// the request's cancel flag is set. Keeps about one read per pool thread in flight (at least
// 4), within the memory pool's limit, and never waits for a pool chunk while it holds one that
// is not yet reading. Returns once every chunk is processed and, when port is not null,
// iocp::keyend has been posted to it: fine, or unreadable when a chunk failed, the volume lost
// records or, with a content test, a content read failed (what was found was still reported),
// or nomemory when the enumeration had to stop early. Blocks its caller. With a port, the port's
// consumer must run meanwhile once results are many: no read is issued while 65,536 messages wait
// on it.
status findfiles(ntfsvolume& v, platform::completionport* port, const findrequest& request);

// Parses records as findfiles parses each chunk it has read, on the calling thread and without
// a port: records holds whole records as stored (update sequences in place; they are applied
// in place), the first numbered first, and the request's entry and alias callbacks are called
// with a null port. chunkcallback and startcallback are not called. For benchmarks: a chunk's
// parse measured without its read. nomemory when memory ran out part-way.
status parsechunk(ntfsvolume& v, const findrequest& request, std::span<uint8_t> records,
                  uint64_t first);

}  // namespace mft

// The bulk enumeration of every record of the $MFT on the thread pool: what it looks for
// (findrequest, the caller's recordtest), whom it tells, and one record described as it would
// report it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/ntfs/bitmap.h"
#include "engine/runtime/cancel.h"
#include "platform/iocp.h"
#include "platform/status.h"

namespace ntfs {

class ntfsvolume;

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

// What ntfs::findfiles looks for and whom it tells. Every callback gets the port handed to
// findfiles; each may be null (no cancel flag: never cancelled).
struct findrequest {
  const recordtest* test = nullptr;  // null: every name passes, content is not tested
  bool deleted = false;              // records not in use only
  // The records the $MFT holds, once before the first read, when there are any
  // (search::posttotal).
  void (*startcallback)(platform::completionport* port, int64_t unused, int64_t total) = nullptr;
  // The records of each chunk that was read and parsed (search::poststep); never 0.
  void (*chunkcallback)(platform::completionport* port, int64_t records) = nullptr;
  ntfs::entrycallback entrycallback = nullptr;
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
// is not yet reading. The pool thread that parsed a chunk issues the next read into the same
// buffer, unless another caller waits for a pool chunk or results wait past the backlog (the
// chunk then goes back, and the calling thread issues the next read once there is room).
// Returns once every chunk is processed and, when port is not null, runtime::iocp::keyend has
// been posted to it: fine, or unreadable when a chunk failed, the volume lost records or, with a
// content test, a content read failed (what was found was still reported),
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

}  // namespace ntfs

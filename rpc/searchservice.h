// The searchservice interface between nvengine and its clients: identity, procedure and
// callback numbers, parameters, and the stubs of both sides.
//
// Ownership: strings a routine receives belong to the stub and live until the routine returns;
// strings it hands out are copied by the stub. Procedures 0 and 1 are reserved: their numbers
// stay taken and calling them is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/ndr.h"
#include "rpc/server.h"

namespace searchservice {

// c9cec5e9-462d-4850-aac1-d9a13372d9a9, version 1.3 (a client binds with a minor version up
// to the server's). What 1.3 adds to 1.2, every item marked "1.3" below:
// - procedure statfile (14: one MFT record's properties: its names, the times of
//   $STANDARD_INFORMATION and of each $FILE_NAME, attributes, sizes, streams, and for a record
//   not in use the share of its clusters reused and its runs).
// - the buildindex flag flagrefresh: the index made to match its volume now, by difference.
// A client binds with its own minor version, so a 1.2 service refuses a 1.3 client's bind
// (errunknowninterface) rather than take flagrefresh for a plain build.
// What 1.2 adds to 1.1, every item marked "1.2" below:
// - procedures recoverfile (12: flags, and the bytes a recovery could not read with the
//   reason) and describedrive (13: a drive's source, format, partition and file system);
// - callbacks onrecoveredhole (4: a run of a recovered file that holds no data) and
//   onresultreuse (5: a deleted file found with the share of its clusters now reused);
// - results 3 to 13 of search, recover and buildindex (1.1 knew 0, 1 and 2 only): nodrive,
//   unreadable, norecord, notfile, failed, incomplete, encrypted, noindex, toolarge, unmatched,
//   overbudget;
// - a search refused for its arguments (badargument, nodrive, toolarge) or that could not
//   start (unreadable: a volume that does not open, is not NTFS and cannot be walked, or whose
//   $MFT cannot be read; failed) gets no callback at all, not even the end marker, as one
//   denied always did (1.1 sent a bare end marker with result 0); a search that ran ends with
//   the end marker, then its result (done; unreadable for part of the volume not read;
//   unmatched; overbudget for a search stopped at its CPU budget);
// - the search flags flagreuse and flagnofoldersize.
// A 1.1 client still binds: it sees the new results as failures, and a recovery of a file with
// holes sends it callback 4, which it does not know (its call then fails).
// A call the service will not take for its limits is answered with a bindnak or a fault whose
// code says which (errors.h: errtoomanyofyours, errservertoobusy); one cut off by the service's
// stop ends with errcallfailed, as a broken connection does.
extern const rpc::interfaceid id;

enum procedure : uint32_t {
  procreserved0 = 0,
  procreserved1 = 1,
  procdrives = 2,
  procsyncdrives = 3,
  procnoop4 = 4,
  procnoop5 = 5,
  procbuildindex = 6,
  proccheckdrive = 7,
  procsearch = 8,
  procnoop9 = 9,
  proccancel = 10,
  procrecover = 11,
  procrecoverfile = 12,    // 1.2
  procdescribedrive = 13,  // 1.2
  procstatfile = 14,       // 1.3
};

enum callback : uint32_t {
  cbonprogress = 0,
  cbonresult = 1,
  cbondata = 2,
  cbonrecovered = 3,
  cbonrecoveredhole = 4,  // 1.2
  cbonresultreuse = 5,    // 1.2
};

// The kind argument of drives.
enum drivekind : int32_t {
  drivesall = 0,        // every drive the service sees (so is any kind not below)
  drivesntfsadmin = 1,  // the NTFS drives, for an administrator only (else resultdenied)
  drivesntfs = 8,       // the NTFS drives
};

// The flags word of search and buildindex.
enum searchflag : int32_t {
  flagdeleted = 1,   // records not in use only; needs the access check
  flagregex = 2,     // patterns are regular expressions
  flagwildcard = 4,  // patterns are wildcards (when flagregex is clear)
  flagindex = 8,     // answer from the volume's index
  flagallrows = 16,  // with flagindex: every row found (else at most indexrows)
  flagreuse = 32,    // 1.2, with flagdeleted: found files come through onresultreuse, with the
                     // share of their clusters now allocated to something else
  // A found folder's size comes as -1 (it has none) rather than 0, so that a client can tell it
  // from an empty file. A service that knows not the bit ignores it.
  flagnofoldersize = 64,  // 1.2
  // 1.3, buildindex: the drive's index is made to match its volume now, by difference (one
  // enumeration; only the rows that differ are written), also when nothing says it changed: a
  // volume written by a system that keeps no change journal. A drive without an index gets one
  // built. A 1.2 service ignores the bit and answers done without refreshing, so the bit is
  // sent only in a call bound as 1.3 (this client binds as its own version), which a 1.2
  // service refuses.
  flagrefresh = 128,  // 1.3
};

// The flags word of recoverfile.
enum recoverflag : int32_t {
  recoverraw = 1,  // an encrypted file's clusters as stored (ciphertext), not a refusal
};

// The rows an index search gives without flagallrows.
inline constexpr int32_t indexrows = 100;

// Results of search and recover. 0, 1 and 2 are the interface's own; the rest say why a call
// failed, so that a client can tell its user. A client that knows only the first three treats
// every other non-zero result as a failure.
enum resultcode : int32_t {
  resultdone = 0,
  resultdenied = 1,
  resultbadargument = 2,  // a malformed drive or path, a pattern that does not compile or
                          // cannot be matched, a text too long
  // 1.2, search, recover and buildindex:
  resultnodrive = 3,     // no such drive
  resultunreadable = 4,  // the volume could not be read (not NTFS, broken, an I/O error);
                         // after a search's end marker: part of it could not be read
  resultnorecord = 5,    // recover: no such record on the volume
  resultnotfile = 6,     // recover: the record is not a file (a folder, say)
  resultfailed = 7,      // the service could not complete the call (out of memory...)
  // 1.2, recover and recoverfile:
  resultincomplete = 8,  // the file went out whole in length (end marker included), but some of
                         // its bytes could not be read and came as holes; recoverfile says
                         // how many and why
  resultencrypted = 9,   // refused, no callback: the file is encrypted and recoverraw was not
                         // asked for
  // 1.2, buildindex:
  resultnoindex = 10,  // the service keeps no usable index for the drive (no index folder, an
                       // unusable one, another drive's of the same serial)
  // 1.2, search (a 1.1 client sees them as failures):
  resulttoolarge = 11,    // refused, nothing sent: the pattern or the content text compiles to
                          // more than the matcher can hold
  resultunmatched = 12,   // after the end marker: some name or content could not be matched to
                          // the end (the pattern keeps too many alternatives open at once), so
                          // the results sent may not be all
  resultoverbudget = 13,  // after the end marker when the search ran: it was stopped because
                          // it spent the CPU time a call may use ("SearchCpuSeconds") or hit
                          // the matcher's limits, so the results sent may not be all
};

// The longest text a string parameter carries, in UTF-16 units: a path, a pattern, a content
// text. A string travels with its terminator, and the service takes at most 65,536 units.
inline constexpr uint32_t maxtextunits = 65535;

// One onresult message: a found file, a progress total or step, or the end marker.
struct result {
  int64_t entry = 0;
  int32_t nameoffset = 0;
  std::u16string_view path;
  int64_t time = 0;
  int64_t size = 0;
  int64_t step = 0;
  int64_t total = 0;
  // 1.2: the share, in thousandths rounded up (a single reused cluster counts), of a deleted
  // file's clusters now allocated to something else: 0 for resident data and for a file that
  // maps no cluster. -1: not known or not asked for; a result with one (0 to 1000) goes as
  // onresultreuse, others as onresult.
  int32_t reused = -1;
};

// The end marker of a search: entry -1 and every other field empty.
inline bool isend(const result& r) {
  return r.entry == -1 && r.nameoffset == 0 && r.path.empty() && r.time == 0 && r.step == 0 &&
         r.total == 0;
}
// A progress message: entry 0, no name or time, and either a step or a total.
inline bool isprogress(const result& r) {
  return r.entry == 0 && r.nameoffset == 0 && r.path.empty() && r.time == 0 &&
         ((r.step != 0) != (r.total != 0));
}

// 1.3: what statfile tells of one MFT record. Times are FILETIME (100 ns since 1601, UTC), as
// stored; sizes in bytes; every list is bounded and says how many it left out.
struct fileproperties {
  // The caps a service keeps to and a client enforces: a reply stays a few MiB.
  static constexpr uint32_t maxnames = 1024;
  static constexpr uint32_t maxstreams = 256;
  static constexpr uint32_t maxruns = 4096;
  static constexpr uint32_t maxnameunits = 255;  // a name's units (NTFS's own limit)
  // The units of all names and paths together; the names past it are left out (counted).
  static constexpr uint32_t maxtextunits = 1u << 21;

  struct times {
    int64_t created = 0;
    int64_t modified = 0;
    int64_t mftchanged = 0;  // the record's last change
    int64_t accessed = 0;
    bool operator==(const times&) const = default;
  };
  struct name {
    std::u16string text;
    std::u16string path;  // the full path this name gives ("C:\dir\name")
    int64_t parent = 0;   // the folder's file reference (record number and sequence)
    int8_t space = 0;     // 0 POSIX, 1 Win32, 2 DOS (a short name), 3 Win32 and DOS
    times time;
    int64_t allocated = 0;  // the sizes as the name last recorded them
    int64_t size = 0;
    int32_t attributes = 0;
    bool operator==(const name&) const = default;
  };
  enum streamflag : int32_t {
    streamresident = 1,  // the value lives in the record: no clusters
    streamcompressed = 2,
    streamencrypted = 4,
    streamsparse = 8,
  };
  struct stream {
    std::u16string name;  // empty: the unnamed stream
    int64_t size = 0;
    int64_t allocated = 0;
    int64_t initialized = 0;
    int32_t flags = 0;
    bool operator==(const stream&) const = default;
  };
  // length clusters from vcn on at lcn, or a hole (lcn -1).
  struct run {
    int64_t vcn = 0;
    int64_t length = 0;
    int64_t lcn = 0;
    bool operator==(const run&) const = default;
  };
  enum recordflag : int32_t { recordinuse = 1, recordfolder = 2 };

  int64_t entry = 0;
  int32_t sequence = 0;
  int32_t flags = 0;        // recordflag bits
  int32_t links = 0;        // the header's hard link count
  int32_t clustersize = 0;  // of the volume
  bool hasstandard = false;
  times standard;          // of $STANDARD_INFORMATION
  int32_t attributes = 0;  // of $STANDARD_INFORMATION: read-only 1, hidden 2, system 4, ...
  int64_t size = 0;        // of the unnamed stream (0 when there is none: a folder)
  int64_t ondisk = 0;      // the bytes its clusters take (holes and a resident value: none)
  std::vector<name> names;
  int32_t namesmore = 0;
  std::vector<stream> streams;
  int32_t streamsmore = 0;
  std::vector<run> runs;  // of the unnamed stream
  int32_t runsmore = 0;
  // A record not in use: the thousandths of its clusters now in use (rounded up), and the
  // clusters counted and found in use; -1 for a record in use, or when it cannot be told.
  int32_t reused = -1;
  int64_t mapped = 0;
  int64_t used = 0;
  // On a failure, why; on success, what could not be read (an extension record, the $Bitmap),
  // one line each; empty when everything was.
  std::u16string problem;
  bool operator==(const fileproperties&) const = default;
};

// The reply of statfile as both stubs write and read it: the properties, then the result. read
// fails (false) on any count above its cap, a string above its bound, a name space above 3, a
// run of no clusters, a share outside -1..1000, a negative count; the reader is then failed.
void writeproperties(ndr::writer& w, const fileproperties& p);
bool readproperties(ndr::reader& in, fileproperties& p);

// The service's routines. Each gets the call (who is calling, and the way to call back).
class procedures {
 public:
  virtual ~procedures() = default;
  // letters: set to the result string (always, possibly empty).
  virtual int32_t drives(rpc::call& c, int32_t kind, std::u16string& letters) = 0;
  virtual void syncdrives(rpc::call& c) = 0;
  virtual int32_t buildindex(rpc::call& c, std::u16string_view drive, int32_t flags) = 0;
  virtual int8_t checkdrive(rpc::call& c, std::u16string_view drive) = 0;
  // What a drive's source is, as lines "key=value" (source, format, partition, filesystem,
  // and problem when the drive cannot be searched raw: what the source is instead). Returns
  // resultdone or resultnodrive. A service that does not describe answers resultfailed.
  virtual int32_t describedrive(rpc::call&, std::u16string_view, std::u16string& text) {
    text.clear();
    return resultfailed;
  }
  // 1.3: record entry of the drive ("X:"). A service that does not know it answers
  // resultfailed. done, denied (a caller who may not search the drive, or who is no
  // administrator and asks for a record not in use), badargument, nodrive, unreadable (the
  // drive is no NTFS volume, a folder say, or cannot be read), norecord (no file record there);
  // props.problem says why.
  virtual int32_t statfile(rpc::call&, std::u16string_view, int64_t, fileproperties& props) {
    props = {};
    return resultfailed;
  }
  virtual int32_t search(rpc::call& c, std::u16string_view path, std::u16string_view file,
                         std::u16string_view content, int32_t flags) = 0;
  virtual void cancel(rpc::call& c) = 0;
  virtual int32_t recover(rpc::call& c, std::u16string_view drive, int64_t entry,
                          uint64_t context) = 0;
  // recover with recoverflag bits. The report says what an incomplete recovery missed and how
  // much it read from clusters now allocated to something else. The default is recover's
  // answer for a service that knows no flags.
  struct recoverreport {
    uint64_t lost = 0;      // bytes that could not be read (they went as holes)
    uint64_t reused = 0;    // bytes read from clusters now allocated to another file
    std::u16string reason;  // why bytes were lost, or why the file was refused
  };
  virtual int32_t recoverfile(rpc::call& c, std::u16string_view drive, int64_t entry,
                              uint64_t context, int32_t /*flags*/, recoverreport& report) {
    report = {};
    return recover(c, drive, entry, context);
  }
};

// The server stub: decodes each request and runs the routine of s (which must outlive it).
rpc::dispatcher serverstub(procedures& s);

// Callbacks, made by the service's routines while their call runs. False when the callback
// could not be delivered (the client went away or its routine failed).
bool onprogress(rpc::call& c, int64_t step, int64_t total);
bool onresult(rpc::call& c, const result& r);
bool onrecovered(rpc::call& c, std::span<const uint8_t> data, int32_t more, uint64_t context);
// bytes (1..maxhole) of the recovered file that read as zeros and hold no data, between the
// pieces of onrecovered: a hole of a sparse file, or the part past the initialized size. The
// body is a hyper and a long: the count, the context (as 32 bits). A client refuses a count of
// 0 or above maxhole as bad stub data.
inline constexpr uint64_t maxhole = uint64_t{1} << 62;
bool onrecoveredhole(rpc::call& c, uint64_t bytes, uint64_t context);

// The client's routines for the callbacks of its calls; each runs on the thread that made
// the call. Returning false fails the callback on the service's side and ends the call.
class routines {
 public:
  virtual ~routines() = default;
  virtual bool onprogress(int64_t /*step*/, int64_t /*total*/) { return true; }
  virtual bool onresult(const result& /*r*/) { return true; }
  virtual bool ondata() { return true; }
  virtual bool onrecovered(std::span<const uint8_t> /*data*/, int32_t /*more*/,
                           uint64_t /*context*/) {
    return true;
  }
  // The default hands the hole to onrecovered as zeros, 1 MiB at a time (more set), so that a
  // client that only takes pieces still gets every byte in place; a client that writes files
  // should seek over it instead.
  virtual bool onrecoveredhole(uint64_t bytes, uint64_t context);
};

// The client stub. Each wrapper returns 0 with the procedure's result in *result, or the code
// of the failure (errors.h) that kept the call from completing.
class client {
 public:
  explicit client(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  const std::string& endpoint() const { return endpoint_; }

  uint32_t drives(int32_t kind, std::optional<std::u16string>& letters, int32_t& result);
  uint32_t syncdrives();
  uint32_t noop4(std::u16string_view a, std::u16string_view b, std::u16string_view c,
                 int32_t& result);
  uint32_t noop5(std::u16string_view a, std::u16string_view b, std::optional<std::u16string>& out,
                 int32_t& result);
  uint32_t buildindex(std::u16string_view drive, int32_t flags, routines& r, int32_t& result);
  uint32_t checkdrive(std::u16string_view drive, int8_t& result);
  uint32_t describedrive(std::u16string_view drive, std::optional<std::u16string>& text,
                         int32_t& result);
  uint32_t search(std::u16string_view path, std::u16string_view file, std::u16string_view content,
                  int32_t flags, routines& r, int32_t& result);
  uint32_t statfile(std::u16string_view drive, int64_t entry, fileproperties& props,
                    int32_t& result);
  uint32_t noop9(std::u16string_view a, int32_t b);
  // Cancels the calls of this process started before it: found files they still receive are
  // not passed to the routines, a call still connecting ends with errcallcancelled, and the
  // service is asked to stop when a call has reached it. Any thread.
  uint32_t cancel();
  uint32_t recover(std::u16string_view drive, int64_t entry, uint64_t context, routines& r,
                   int32_t& result);
  uint32_t recoverfile(std::u16string_view drive, int64_t entry, uint64_t context, int32_t flags,
                       routines& r, int32_t& result, procedures::recoverreport& report);

 private:
  std::string endpoint_;
};

}  // namespace searchservice

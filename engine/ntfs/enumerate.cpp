// The bulk enumeration: the $MFT read in chunk-size reads through the thread pool, each chunk
// parsed on the pool thread that completes it.
#include "engine/ntfs/enumerate.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "engine/ntfs/content.h"
#include "engine/ntfs/filenames.h"
#include "engine/ntfs/paths.h"
#include "engine/ntfs/scanstate.h"
#include "engine/ntfs/volume.h"
#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"
#include "platform/lock.h"
#include "platform/log.h"

namespace ntfs {

// One chunk read: where it starts (aligned), what it holds.
struct chunkplan {
  uint64_t at = 0;           // the aligned offset read from
  uint32_t lead = 0;         // bytes read ahead of the records, for an aligned start
  uint32_t amount = 0;       // bytes of records
  uint32_t length = 0;       // bytes read: lead + amount rounded up to the alignment
  uint64_t firstrecord = 0;  // number of the chunk's first record
};

// Cuts the $MFT's runs into chunk reads of whole records, run by run, in order. A record that
// straddles two runs is left to a read of its own (straddling).
class chunkplanner {
 public:
  void start(const ntfsvolume& v, uint32_t align) {
    runs_ = v.mftruns().runs();
    cs_ = v.clustersize();
    rs_ = v.recordsize();
    limit_ = v.records() * rs_;
    align_ = align;
  }
  // The next read; false once every run is cut.
  bool next(chunkplan& out) {
    while (run_ < runs_.size()) {
      const ntfs::run& r = runs_[run_];
      if (r.vcn >= (limit_ + cs_ - 1) / cs_) break;
      const uint64_t start = r.vcn * cs_;
      const uint64_t bytes = r.length > (limit_ - start) / cs_ ? limit_ - start : r.length * cs_;
      if (!inrun_) {
        pos_ = (rs_ - start % rs_) % rs_;
        inrun_ = true;
      }
      if (r.sparse() || pos_ + rs_ > bytes) {
        ++run_;
        inrun_ = false;
        continue;
      }
      const uint64_t at = r.lcn * cs_ + pos_;
      out.lead = uint32_t(at % align_);
      out.at = at - out.lead;
      out.amount = uint32_t(std::min<uint64_t>(bytes - pos_, runtime::pool::chunksize - out.lead) /
                            rs_ * rs_);
      out.length = (out.lead + out.amount + align_ - 1) / align_ * align_;
      out.firstrecord = (start + pos_) / rs_;
      pos_ += out.amount;
      return true;
    }
    run_ = runs_.size();
    return false;
  }
  // Records larger than a cluster may begin in one run and end in the next: the numbers of
  // such records, each once, in order.
  std::vector<uint64_t> straddling() const {
    std::vector<uint64_t> out;
    for (const ntfs::run& r : runs_) {
      if (r.vcn >= (limit_ + cs_ - 1) / cs_) break;
      const uint64_t start = r.vcn * cs_;
      const uint64_t bytes = r.length > (limit_ - start) / cs_ ? limit_ - start : r.length * cs_;
      if (rs_ > cs_ && (start + bytes) % rs_ != 0 && start + bytes < limit_)
        out.push_back((start + bytes) / rs_);
    }
    // A record over several runs (one shorter than a record) is named at each of its boundaries.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  std::span<const ntfs::run> runs_;
  uint64_t cs_ = 1, rs_ = 1, limit_ = 0;
  uint32_t align_ = 1;
  size_t run_ = 0;
  uint64_t pos_ = 0;
  bool inrun_ = false;
};

// One enumeration, shared by the issuing thread and every read in flight. It lives until the
// last of them lets go, so the pool thread that ends the enumeration touches nothing the caller
// may destroy once its wait returns.
struct scan {
  explicit scan(const runtime::cancelflag* cancel) : state(cancel) {}

  ntfsvolume* volume = nullptr;
  platform::completionport* port = nullptr;
  findrequest request;
  bool selectdeleted = false;
  // The request's test, asked once rather than for every record.
  bool testsnames = false;
  bool testscontent = false;
  // Chunks that could not be read whole, and chunks whose parse ran out of memory.
  std::atomic<uint64_t> unread{0};
  std::atomic<uint64_t> starved{0};
  // The request's cancel flag, and the content this enumeration could not read.
  ntfs::scanstate state;

  // The chunk reads still to be issued, in order. Taken by the issuer and by the pool threads
  // whose chunk carries the next read (see chunkdone).
  platform::mutex planmu;
  chunkplanner plan NV_GUARDED_BY(planmu);
  int64_t readsahead = 4;  // chunks a scan keeps reading or parsing at once

  // Chunks reading or parsing, plus one held by the issuer until it has issued the last;
  // whoever takes it to 0 ends the enumeration, so the end can be neither missed nor signalled
  // early. A chunk that carries the next read stays counted.
  std::atomic<int64_t> pending{1};
  platform::mutex mu;
  platform::condvar ended;
  bool done NV_GUARDED_BY(mu) = false;

  // Records in use, every name passing: nearly every folder's path is wanted, and folders are
  // cached as the scan meets them.
  bool learnfolders() const { return !selectdeleted && !testsnames; }

  // Messages the port may hold before a new read is issued: the reads out (others, each adding
  // up to a chunk's records) count against the backlog too.
  size_t roomfor(int64_t others) const {
    const size_t perchunk = runtime::pool::chunksize / volume->recordsize();
    const size_t inflight = size_t(std::max<int64_t>(others, 0)) * perchunk;
    return runtime::iocp::backlog > inflight + perchunk ? runtime::iocp::backlog - inflight
                                                        : perchunk;
  }

  void start(ntfsvolume& v, platform::completionport* to, const findrequest& r) {
    volume = &v;
    port = to;
    request = r;
    selectdeleted = r.deleted;
    testsnames = r.test && r.test->testsnames();
    testscontent = r.test && r.test->testscontent();
  }

  void finish() {
    if (pending.fetch_sub(1) != 1) {
      pending.notify_all();  // the issuer may wait for reads to come back
      return;
    }
    platform::lockguard lock(mu);
    done = true;
    ended.notifyall();
  }
  void wait() {
    platform::uniquelock lock(mu);
    while (!done) ended.wait(lock);
  }
};

namespace {

char16_t fold(char16_t c) {
  return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c;
}

}  // namespace

bool inscope(std::u16string_view path, std::u16string_view scope) {
  // "C:\Users\bob\" is the folder "C:\Users\bob"; "C:\" is the drive.
  while (scope.size() > 2 && scope.back() == u'\\') scope.remove_suffix(1);
  if (path.size() < scope.size()) return false;
  for (size_t i = 0; i < scope.size(); ++i)
    if (fold(path[i]) != fold(scope[i])) return false;
  // Whole names only: "C:\Users\bob" holds "C:\Users\bob\x", not "C:\Users\bobby". A bare
  // drive holds its markers too ("C:<unknown>\x").
  return path.size() == scope.size() || scope.size() <= 2 || path[scope.size()] == u'\\';
}

namespace {

using ntfs::scan;

// The overlapped context of one chunk read.
struct chunkread : runtime::threadpool::completioncontext {
  std::shared_ptr<scan> owner;
  uint8_t* chunk = nullptr;  // from the memory pool
  uint32_t lead = 0;         // bytes read ahead of the records, for an aligned start
  uint32_t amount = 0;       // bytes of records asked for
  uint32_t length = 0;       // bytes read: lead and amount, aligned
  uint64_t firstrecord = 0;  // number of the chunk's first record
  // A chunk of the runs: once parsed, its buffer may carry the scan's next read. Not a record
  // read on its own.
  bool carries = false;
};

// What a pool thread keeps between records, so that a record costs no allocation once these
// have grown.
struct workspace {
  ntfs::namelist names;
  std::u16string path;
  char16_t name[256];  // one name in host order: a $FILE_NAME holds at most 255 units

  std::u16string_view take(const names::filename& f) {
    utf16::copy(f.name, name);
    return {name, f.length()};
  }
};

// Recent parents of one chunk: consecutive records mostly share a directory. Keyed by the
// whole reference, sequence and all, since that decides between the folder and the orphans.
struct parentmemo {
  static constexpr size_t slots = 32;
  uint64_t reference[slots];
  const ntfs::dirprefix* prefix[slots];
  parentmemo() { std::fill(std::begin(reference), std::end(reference), ~uint64_t{0}); }
  const ntfs::dirprefix* get(ntfsvolume& v, uint64_t parent) {
    size_t i = parent % slots;
    if (reference[i] != parent) {
      prefix[i] = ntfs::parentof(v, parent);
      reference[i] = parent;
    }
    return prefix[i];
  }
};

bool startsdollar(const names::filename& f) {
  return f.length() > 0 && f.unit(0) == u'$';
}

bool matchesname(const scan& s, const std::vector<names::filename>& names, workspace& ws) {
  const recordtest* t = s.request.test;
  if (!s.testsnames) return !startsdollar(names.front());
  for (const names::filename& f : names)
    if (!startsdollar(f) && t->passes(ws.take(f))) return true;
  return false;
}

void examine(scan& s, std::span<uint8_t> record, uint64_t number, workspace& ws, parentmemo& memo) {
  ntfsvolume& v = *s.volume;
  // Selection before any decoding: the header fields read lie inside the smallest record.
  const uint8_t* p = record.data();
  bool inuse = le::load<uint16_t>(p + layout::record::flags) & layout::record::inuse;
  if (inuse == s.selectdeleted) return;
  // An extension record holds attributes of the file its base record stands for.
  if (le::load<uint64_t>(p + layout::record::basereference) != 0) return;
  applyfixups(record);
  attributemap map;
  ntfs::recordparts parts;
  if (!ntfs::filenames(v, s.state, number, record, map, ws.names, parts)) return;
  const std::vector<names::filename>& names = ws.names.names;
  // When every record is reported, nearly every folder's path is wanted: take it from the
  // record at hand rather than read the record again when its first file climbs to it.
  if (s.learnfolders() &&
      (le::load<uint16_t>(p + layout::record::flags) & layout::record::directory)) {
    ntfs::recordstate state;
    state.sequence = le::load<uint16_t>(p + layout::record::sequence);
    state.inuse = true;
    state.folder = true;
    state.checked = true;
    ntfs::learn(v, number, state, names);
  }
  if (!matchesname(s, names, ws)) return;
  if (s.testscontent && !ntfs::matchcontent(v, s.state, number, record, map, *s.request.test))
    return;

  const names::filename* chosen = &names.front();
  for (const names::filename& f : names)
    if (&f != chosen && names::prefer(*chosen, f)) chosen = &f;
  int64_t size = int64_t(ntfs::filesize(v, s.state, number, parts, names));
  if (s.request.sizelessfolders &&
      (le::load<uint16_t>(p + layout::record::flags) & layout::record::directory))
    size = -1;

  uint64_t parent = chosen->parentnumber();
  const ntfs::dirprefix* prefix = memo.get(v, chosen->parent);
  if (!prefix) return;  // no memory for its path: logged
  size_t at = ntfs::assemble(v, *prefix, ws.take(*chosen), ws.path);
  // Every path starts with the drive: a scope that is only the drive holds them all.
  if (v.scope().size() > v.drive().size() && !ntfs::inscope(ws.path, v.scope())) return;

  if (s.request.clusters && s.request.reusedcallback)
    s.request.reusedcallback(s.port, v.geometry().serial, int64_t(number), int64_t(parent),
                             int64_t(chosen->modified), int32_t(at), ws.path, int64_t(size),
                             bitmap::reused(v, s.state, *s.request.clusters, number, map));
  else if (s.request.entrycallback)
    s.request.entrycallback(s.port, v.geometry().serial, int64_t(number), int64_t(parent),
                            int64_t(chosen->modified), int32_t(at), ws.path, size);
  if (s.request.aliascallback) {
    for (const names::filename& f : names) {
      if (&f == chosen || startsdollar(f)) continue;
      s.request.aliascallback(v.geometry().serial, int64_t(number), int64_t(f.parentnumber()),
                              ws.take(f));
    }
  }
}

// Records ahead of the one examined whose first bytes are prefetched, and how many bytes.
constexpr uint32_t prefetchahead = 2;
constexpr uint32_t prefetchbytes = 1024;
constexpr uint32_t headersahead = 8;

// False when memory ran out part-way: the rest of the chunk is lost to this search.
bool parsescan(scan& s, uint8_t* records, uint32_t bytes, uint64_t first) {
  ntfsvolume& v = *s.volume;
  const uint32_t rs = v.recordsize();
  const uint32_t count = bytes / rs;
  if (!s.state.cancelled()) {
    thread_local workspace ws;
    parentmemo memo;
    try {
      for (uint32_t i = 0; i < count; ++i) {
        // The chunk was filled by another thread, often another core: ask for the header and
        // the first attributes of a record ahead, which is what examine reads of every record.
        // A deleted listing reads only the header of most records (those in use are passed
        // over on their flags): their first line, further ahead.
        if (s.selectdeleted) {
          if (i + headersahead < count) __builtin_prefetch(records + size_t(i + headersahead) * rs);
        } else if (i + prefetchahead < count) {
          const uint8_t* next = records + size_t(i + prefetchahead) * rs;
          for (uint32_t line = 0; line < prefetchbytes; line += 64) __builtin_prefetch(next + line);
        }
        uint64_t number = first + i;
        if (number < 24) continue;
        // A call stopped part-way (its budget spent while it matched a name or a file's
        // content, say) leaves the rest of the chunk.
        if (s.state.cancelled()) break;
        examine(s, std::span<uint8_t>(records + size_t(i) * rs, rs), number, ws, memo);
      }
    } catch (const std::bad_alloc& e) {
      // The rest of this chunk is lost to this search; the service and other searches go on.
      logprintf("mft::findfiles: bad alloc. %s; chunk at record %llu left\n", e.what(),
                static_cast<unsigned long long>(first));
      return false;
    }
  }
  return true;
}

// The work of one chunk on the thread that has it: its parse and its callbacks.
struct chunkwork {
  scan* s;
  chunkread* c;
  uint32_t usable;
};

void parseandstep(void* context) {
  auto* w = static_cast<chunkwork*>(context);
  scan& s = *w->s;
  runtime::meter cost(s.request.cancel);  // this thread's time from here is the call's
  if (!parsescan(s, w->c->chunk + w->c->lead, w->usable, w->c->firstrecord)) ++s.starved;
  const uint32_t records = w->usable / s.volume->recordsize();
  if (records > 0 && s.request.chunkcallback) s.request.chunkcallback(s.port, records);
}

void chunkdone(uint32_t bytes, uintptr_t, runtime::threadpool::completioncontext* context,
               uint32_t aborted);

// The chunk's buffer takes the scan's next read, on the thread that parsed it: the issuer is
// not woken for every chunk. Not when the call is cancelled, when another caller waits for a
// pool chunk (this one goes back to the pool, and the issuer waits in turn), or when results
// wait on the port past the backlog (the issuer waits for the consumer; a pool thread never
// does). False, with c as it was, when the chunk is not to carry one.
bool carrynext(scan& s, chunkread* c) {
  if (!c->carries || s.state.cancelled() || runtime::pool::waiting() > 0) return false;
  // The others out: every chunk counted but the issuer's hold and this one.
  if (s.port && !s.port->hasroom(s.roomfor(s.pending.load() - 2), runtime::iocp::roombytes()))
    return false;
  ntfs::chunkplan p;
  {
    platform::lockguard lock(s.planmu);
    if (!s.plan.next(p)) return false;
  }
  c->ov.offset = p.at;
  c->fn = chunkdone;
  c->error = 0;
  c->lead = p.lead;
  c->amount = p.amount;
  c->firstrecord = p.firstrecord;
  c->length = p.length;
  return true;
}

void chunkdone(uint32_t bytes, uintptr_t, runtime::threadpool::completioncontext* context,
               uint32_t aborted) {
  auto* c = static_cast<chunkread*>(context);
  scan& s = *c->owner;
  for (;;) {
    // A chunk is read whole or not at all: records cut short by the end of the source or by a
    // failed read are never parsed as if they were there.
    if (aborted || bytes < c->lead || bytes - c->lead < c->amount) {
      if (!s.state.cancelled()) {
        const int error = aborted ? (c->error ? c->error : ECANCELED) : c->error;
        logprintf("mft::findfiles: chunk at record %llu unreadable: %u of %u bytes, le=%d\n",
                  static_cast<unsigned long long>(c->firstrecord),
                  bytes > c->lead ? bytes - c->lead : 0, c->amount, error);
        ++s.unread;
      }
    } else {
      chunkwork w{&s, c, c->amount};
      // A chunk's results and its progress step reach the search port together: one lock of
      // the shared port per chunk, not per result.
      if (s.request.aroundchunk)
        s.request.aroundchunk(s.port, parseandstep, &w);
      else
        parseandstep(&w);
    }
    if (!carrynext(s, c)) break;
    // From here the read's routine owns c, perhaps already on another thread.
    if (s.volume->source().readasync(c->chunk, c->length, c).ok()) return;
    // The pool did not take the read (it is stopping): read it here, as the issuer would.
    errno = 0;
    bytes = s.volume->source().read(c->chunk, c->length, c->ov.offset);
    c->error = bytes < c->length ? errno : 0;
    aborted = 0;
  }
  std::shared_ptr<scan> owner = std::move(c->owner);
  runtime::pool::free(c->chunk);
  delete c;
  owner->finish();
}

// Direct reads need aligned offsets and lengths; a chunk read starts at the aligned offset
// below its first record and is rounded up to the alignment.
uint32_t alignmentof(ntfs::reader& r) {
  auto* v = dynamic_cast<volumereader*>(&r);
  uint32_t a = v ? v->alignment() : 1;
  if (a == 0 || (a & (a - 1)) || a > runtime::pool::chunksize / 2) a = 4096;
  return a;
}

}  // namespace

status parsechunk(ntfsvolume& v, const findrequest& request, std::span<uint8_t> records,
                  uint64_t first) {
  scan s(request.cancel);
  s.start(v, nullptr, request);
  const uint32_t bytes = uint32_t(std::min<size_t>(records.size(), UINT32_MAX));
  if (!parsescan(s, records.data(), bytes, first)) return {statuscode::nomemory, "out of memory"};
  return status::fine();
}

bool describe(ntfsvolume& v, uint64_t reference, fileinfo& out) {
  const uint64_t number = recordnumber(reference);
  std::vector<uint8_t> record(v.recordsize());
  if (!readrecord(v, number, record).ok()) return false;
  // The enumeration's selection (examine), field by field: a record it reports is described.
  const uint8_t* p = record.data();
  const uint16_t flags = le::load<uint16_t>(p + layout::record::flags);
  if (!(flags & layout::record::inuse) || le::load<uint64_t>(p + layout::record::basereference))
    return false;
  if (sequence(reference) != 0 &&
      le::load<uint16_t>(p + layout::record::sequence) != sequence(reference))
    return false;
  attributemap map;
  namelist list;
  recordparts parts;
  ntfs::scanstate state;  // what the lists lose shows as names or a size missing
  if (!filenames(v, state, number, record, map, list, parts) || list.names.empty()) return false;
  // The enumeration's choice (examine), so that both report the same name, time and size.
  const names::filename* chosen = &list.names.front();
  for (const names::filename& f : list.names)
    if (&f != chosen && names::prefer(*chosen, f)) chosen = &f;
  out.name = chosen->text();
  out.parent = chosen->parentnumber();
  out.modified = chosen->modified;
  out.size = filesize(v, state, number, parts, list.names);
  out.folder = flags & layout::record::directory;
  return true;
}

status findfiles(ntfsvolume& v, platform::completionport* port, const findrequest& request) {
  std::shared_ptr<scan> s;
  try {
    s = std::make_shared<scan>(request.cancel);
  } catch (const std::bad_alloc&) {
    logprintf("mft::findfiles: bad alloc\n");
    if (port) port->post({0, runtime::iocp::keyend, nullptr, 0});
    return {statuscode::nomemory, "out of memory"};
  }
  s->start(v, port, request);

  if (request.startcallback && v.records() > 0)
    request.startcallback(port, 0, int64_t(v.records()));
  bool starved = false;  // a read could not be set up for want of memory
  const uint64_t rs = v.recordsize();
  const uint32_t align = v.loaded() ? alignmentof(v.source()) : 1;
  s->readsahead = std::max<int64_t>(4, runtime::threadpool::workers());
  {
    platform::lockguard lock(s->planmu);
    s->plan.start(v, align);
  }
  bool stop = false;
  // Each chunk issued here carries the reads after it (chunkdone) for as long as it can; the
  // issuer issues again when one stops carrying: the consumer fell behind, another caller waits
  // for a pool chunk, or the pool did not take a read. Nothing is thrown past the wait below:
  // the chunks in flight use the caller's request.
  auto issue = [&] {
    while (!stop) {
      if (s->state.cancelled()) break;
      // Results wait on the port for the consumer (a client, perhaps a slow one). The reads in
      // flight may each add a chunk's records, so they count against the backlog too: past it
      // the issuing pauses, and memory stays bounded while the pool threads, which other
      // searches share, never block on a consumer.
      if (port) port->waitroom(s->roomfor(s->pending.load() - 1), runtime::iocp::roombytes());
      // On fast storage parsing, not the device, bounds a scan, and a chunk parsed soon after
      // its read is still in the processor's cache; with dozens of reads out it is not. So
      // about one read per pool thread is kept in flight.
      for (int64_t out; (out = s->pending.load()) - 1 >= s->readsahead;) s->pending.wait(out);
      // The pool's limit bounds the reads in flight of every search together. alloc may wait
      // for a chunk, but this search then holds none that is not already reading: every chunk
      // out is in a read or a parse, which end without waiting for anything, so any number of
      // searches at once cannot stall each other.
      auto* chunk = static_cast<uint8_t*>(runtime::pool::alloc());
      if (!chunk) {
        logprintf("mft::findfiles: no memory for a read buffer\n");
        stop = starved = true;
        break;
      }
      ntfs::chunkplan p;
      bool more;
      {
        platform::lockguard lock(s->planmu);
        more = s->plan.next(p);
      }
      if (!more) {
        runtime::pool::free(chunk);
        break;
      }
      auto* c = new (std::nothrow) chunkread;
      if (!c) {
        logprintf("mft::findfiles: ov creation failed. oom\n");
        runtime::pool::free(chunk);
        stop = starved = true;
        break;
      }
      c->ov.offset = p.at;
      c->fn = chunkdone;
      c->caller = request.cancel ? request.cancel->caller() : 0;
      c->owner = s;
      c->chunk = chunk;
      c->lead = p.lead;
      c->amount = p.amount;
      c->length = p.length;
      c->firstrecord = p.firstrecord;
      c->carries = true;
      s->pending.fetch_add(1);
      if (!v.source().readasync(chunk, p.length, c).ok()) {
        // The pool did not take the read (the reader is not attached, or the pool is stopping):
        // read it here and parse it on this thread rather than lose the chunk.
        errno = 0;
        uint32_t got = v.source().read(chunk, p.length, p.at);
        c->error = got < p.length ? errno : 0;
        chunkdone(got, runtime::threadpool::volumekey, c, 0);
      }
    }
    // The records that straddle runs, once every chunk of the runs is issued.
    std::vector<uint64_t> straddling;
    {
      platform::lockguard lock(s->planmu);
      straddling = s->plan.straddling();
    }
    for (uint64_t number : straddling) {
      if (stop || s->state.cancelled()) break;
      auto* chunk = static_cast<uint8_t*>(runtime::pool::alloc());
      auto* c = chunk ? new (std::nothrow) chunkread : nullptr;
      if (!c) {
        logprintf("mft::findfiles: no memory for a record read\n");
        if (chunk) runtime::pool::free(chunk);
        starved = true;
        break;
      }
      c->owner = s;
      c->chunk = chunk;
      c->amount = uint32_t(rs);
      c->firstrecord = number;
      s->pending.fetch_add(1);
      // Parsed here: there are few of them, one per run boundary inside a record.
      errno = 0;
      const bool read = readrawrecord(v, number, std::span<uint8_t>(chunk, rs)).ok();
      if (!read) c->error = errno ? errno : EIO;
      chunkdone(read ? uint32_t(rs) : 0, runtime::threadpool::volumekey, c, 0);
    }
  };
  try {
    issue();
  } catch (const std::bad_alloc&) {
    logprintf("mft::findfiles: no memory to issue the reads\n");
    starved = true;
  }
  s->finish();
  s->wait();
  if (port) port->post({0, runtime::iocp::keyend, nullptr, 0});
  if (v.lost() > 0)
    logprintf("mft::findfiles: %llu records lie past the end of the source\n",
              static_cast<unsigned long long>(v.lost()));
  if (!v.loaded()) return {statuscode::unreadable, "the $MFT could not be loaded"};
  if (starved || s->starved > 0) return {statuscode::nomemory, "out of memory"};
  // What could not be read is said once for the whole enumeration; each failure was logged.
  const uint64_t content = s->testscontent ? s->state.failures() : 0;
  if (s->unread > 0 || v.lost() > 0 || content > 0) {
    std::string why;
    auto part = [&why](uint64_t n, const char* what) {
      if (n == 0) return;
      why += (why.empty() ? "" : ", ") + std::to_string(n) + what;
    };
    part(s->unread.load(), " chunks of the $MFT could not be read");
    part(v.lost(), " records lie past the end of the source");
    part(content, " content reads failed");
    return {statuscode::unreadable, why};
  }
  return status::fine();
}

}  // namespace ntfs

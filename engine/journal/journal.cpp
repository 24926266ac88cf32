// The change journal read raw, and its monitors.
#include "engine/journal/journal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <system_error>
#include <thread>

#include "engine/ntfs/content.h"
#include "platform/config.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace journal {

namespace {

constexpr uint64_t extendrecord = 11;
constexpr uint32_t page = 4096;
constexpr uint32_t headerbytes = 60;  // a USN_RECORD_V2 up to its name
// An $Extend index larger than this is not one the file system writes (it holds a handful of
// names).
constexpr uint64_t extendindexmax = 16u << 20;
// A $Max stream is 32 bytes; later versions may add some.
constexpr uint32_t maxbytes = 32;
constexpr uint32_t maxstreammax = 4096;
// USNs are signed 64-bit; a $J that claims more is not read.
constexpr uint64_t usnlimit = uint64_t{1} << 62;

uint16_t get16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16;
}
uint64_t get64(const uint8_t* p) {
  return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32;
}

bool isusnjrnl(const ntfs::names::filename& f) {
  static constexpr std::u16string_view name = u"$UsnJrnl";
  if (f.length() != name.size() || f.parentnumber() != extendrecord) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (f.unit(i) != name[i]) return false;
  return true;
}

// The file reference of the first entry named $UsnJrnl in the index entries of one node
// (bytes from the node header on); 0 when there is none.
uint64_t findentry(std::span<const uint8_t> node) {
  if (node.size() < 16) return 0;
  const uint32_t first = get32(node.data()), used = get32(node.data() + 4);
  const size_t end = std::min<size_t>(used, node.size());
  for (size_t at = first; at + 16 <= end;) {
    const uint8_t* e = node.data() + at;
    const uint16_t length = get16(e + 8), keylength = get16(e + 10), flags = get16(e + 12);
    if (flags & 2) break;  // the last entry holds no key
    if (length < 16 || at + length > end || size_t(16) + keylength > length) break;
    ntfs::names::filename f;
    if (ntfs::names::decode(node.subspan(at + 16, keylength), f) && isusnjrnl(f)) return get64(e);
    at += length;
  }
  return 0;
}

// The reference $Extend's index gives for $UsnJrnl into ref: the root's entries, then those of
// every index block (the tree's order does not matter for one name). norecord when none is
// found; unreadable, saying why, when $Extend's record cannot be read.
status findjournal(ntfs::ntfsvolume& v, uint64_t& ref) {
  const status none(statuscode::norecord, "no $Extend\\$UsnJrnl");
  ref = 0;
  std::vector<uint8_t> record(v.recordsize());
  if (status s = ntfs::readrecord(v, extendrecord, record); !s.ok())
    return {statuscode::unreadable, "$Extend's " + s.message()};
  ntfs::recordheader h;
  if (!ntfs::header(record, h) || !h.isfile() || !h.inuse()) return none;
  const ntfs::attributemap map = ntfs::attributes::get(record);
  std::optional<ntfs::attributes::attribute> root = map.find(ntfs::typecode::indexroot, u"$I30");
  if (root && !root->nonresident && root->value.size() > 16)
    if ((ref = findentry(root->value.subspan(16)))) return status::fine();
  std::optional<ntfs::attributes::attribute> alloc =
      map.find(ntfs::typecode::indexallocation, u"$I30");
  if (!root || !alloc || !alloc->nonresident || root->value.size() < 16) return none;
  const uint32_t blocksize = get32(root->value.data() + 8);
  ntfs::runmap runs;
  if (blocksize < 512 || blocksize > 65536 || (blocksize & (blocksize - 1)) ||
      alloc->datasize > extendindexmax || !ntfs::dataruns(*alloc, runs))
    return none;
  const uint32_t cs = v.clustersize();
  std::vector<uint8_t> block(blocksize);
  for (uint64_t at = 0; at + blocksize <= alloc->datasize; at += blocksize) {
    // Blocks are whole clusters, or several to a cluster when clusters are larger.
    const uint64_t lcn = ntfs::lcnof(runs, at / cs);
    if (lcn == ntfs::run::hole || lcn >= v.geometry().totalclusters) continue;
    if (v.source().read(block.data(), blocksize, lcn * cs + at % cs) != blocksize) continue;
    if (get32(block.data()) != 0x58444E49 || !ntfs::applyfixups(block)) continue;  // "INDX"
    if ((ref = findentry(std::span<const uint8_t>(block).subspan(24)))) return status::fine();
  }
  return none;
}

// Errno for a status: what the log lines carry where the platform's error code stood.
int errnoof(const status& s) {
  switch (s.code()) {
    case statuscode::nomemory:
      return ENOMEM;
    case statuscode::norecord:
      return ENOENT;
    case statuscode::nodrive:
      return ENODEV;
    default:
      return EIO;
  }
}

}  // namespace

usnreader::~usnreader() = default;

usnreader::opened usnreader::open(ntfs::openedvolume source, std::u16string drive) {
  opened out;
  try {
    ntfs::opened o = ntfs::openntfs(std::move(source), std::move(drive));
    if (o.why == ntfs::refusal::noopen) {
      out.result = status(statuscode::nodrive, "the volume does not open: " + o.result.message());
      return out;
    }
    if (!o.result.ok()) {
      out.result = o.result;
      return out;
    }
    std::unique_ptr<usnreader> r(new usnreader);
    r->drive_ = std::move(o.drive);
    r->volume_ = &r->drive_->volume();
    uint64_t ref = 0;
    if (status s = findjournal(*r->volume_, ref); !s.ok()) {
      out.result = s;
      return out;
    }
    r->number_ = ntfs::recordnumber(ref);
    r->sequence_ = ntfs::sequence(ref);
    r->mftrecords_ = r->volume_->records();
    r->record_.resize(r->volume_->recordsize());
    r->window_.resize(bufferbytes);
    if (status s = r->refresh(); !s.ok()) {
      out.result = s;
      return out;
    }
    out.reader = std::move(r);
    return out;
  } catch (const std::bad_alloc&) {
    out.reader.reset();
    out.result = status(statuscode::nomemory, "no memory for the journal");
    return out;
  }
}

status usnreader::refresh() {
  if (status s = ntfs::readrecord(*volume_, number_, record_); !s.ok())
    return status(statuscode::unreadable, "the journal's " + s.message());
  ntfs::recordheader h;
  if (!ntfs::header(record_, h) || !h.isfile() || !h.inuse() || h.sequence != sequence_)
    return status(statuscode::unreadable, "the journal's record no longer holds it");
  const ntfs::attributemap map = ntfs::attributes::get(record_);
  ntfs::datastream max, j;
  ntfs::scanstate state;  // this read's own
  if (!ntfs::openstream(*volume_, state, number_, map, u"$Max", max))
    return status(statuscode::norecord, "the journal has no $Max");
  std::vector<uint8_t> maxvalue;
  if (max.resident) {
    maxvalue.assign(max.value.begin(), max.value.end());
  } else if (max.datasize <= maxstreammax) {
    ntfs::readcontent(
        *volume_, state, number_, record_, map, u"$Max",
        [](void* c, const uint8_t* b, uint32_t n) {
          auto* v = static_cast<std::vector<uint8_t>*>(c);
          if (v->size() + n > maxstreammax) return false;
          v->insert(v->end(), b, b + n);
          return true;
        },
        nullptr, &maxvalue);
  }
  // A part that did not read comes as zeros: never journal values.
  if (state.failures() > 0)
    return status(statuscode::unreadable, "the journal's $Max cannot be read: " + state.reason());
  if (maxvalue.size() < maxbytes)
    return status(statuscode::unreadable, "the journal's $Max is short");
  if (!ntfs::openstream(*volume_, state, number_, map, u"$J", j) || j.resident)
    return status(statuscode::norecord, "the journal has no $J");
  if (j.datasize >= usnlimit)
    return status(statuscode::unreadable, "the journal's $J is too large");
  journaldata d;
  d.maximumsize = get64(maxvalue.data());
  d.allocationdelta = get64(maxvalue.data() + 8);
  d.id = get64(maxvalue.data() + 16);
  d.lowestvalidusn = int64_t(get64(maxvalue.data() + 24));
  d.maxusn = int64_t(0x7FFFFFFFFFFF0000);
  d.nextusn = int64_t(j.datasize);
  // The first allocated offset: the head of $J the journal has let go of is a hole.
  const uint32_t cs = volume_->clustersize();
  uint64_t first = j.datasize;
  for (const ntfs::run& r : j.runs)
    if (!r.sparse()) {
      first = std::min<uint64_t>(first, r.vcn > usnlimit / cs ? usnlimit : r.vcn * cs);
      break;
    }
  d.firstusn = int64_t(first);
  data_ = d;
  runs_ = std::move(j.runs);
  initialized_ = std::min(j.initialized, j.datasize);
  refreshmft();
  return status::fine();
}

// The $MFT grows as files are made: its size is read again with the journal's, so that a
// record of a file made since is not taken for one beyond it. Kept as it was when record 0
// does not read now.
void usnreader::refreshmft() {
  std::vector<uint8_t> zero(volume_->recordsize());
  ntfs::recordheader h;
  if (!ntfs::readrecord(*volume_, 0, zero).ok() || !ntfs::header(zero, h) || !h.isfile() ||
      !h.inuse())
    return;
  ntfs::datastream data;
  ntfs::scanstate state;
  if (!ntfs::openstream(*volume_, state, 0, ntfs::attributes::get(zero), u"", data) ||
      data.resident)
    return;
  const uint64_t size = std::min<uint64_t>(data.datasize, volume_->source().size());
  mftrecords_ = std::max(volume_->records(), size / volume_->recordsize());
}

// Fills buffer with $J's bytes [offset, offset + length): holes and the part past the
// initialized size as zeros. unreadable, saying where, when a cluster cannot be read.
status usnreader::fill(uint64_t offset, uint8_t* buffer, uint32_t length) {
  const uint32_t cs = volume_->clustersize();
  const uint64_t total = volume_->geometry().totalclusters;
  while (length > 0) {
    const uint64_t vcn = offset / cs;
    const uint32_t in = uint32_t(offset % cs);
    const ntfs::run* r = runs_.find(vcn);
    // Bytes of the run from offset on, counted so that a run of any length cannot overflow.
    const uint64_t clusters = r ? r->vcn + r->length - vcn : 0;
    const uint64_t avail = !r || clusters > length / cs + 1 ? length : clusters * cs - in;
    uint32_t n = uint32_t(std::min<uint64_t>(avail, length));
    if (offset >= initialized_) {
      std::memset(buffer, 0, length);
      return status::fine();
    }
    n = uint32_t(std::min<uint64_t>(n, initialized_ - offset));
    if (!r || r->sparse()) {
      std::memset(buffer, 0, n);
    } else {
      const uint64_t lcn = r->lcn + (vcn - r->vcn);
      auto where = [offset] { return "the journal's $J at offset " + std::to_string(offset); };
      if (lcn >= total || (uint64_t(n) + in + cs - 1) / cs > total - lcn)
        return {statuscode::unreadable, where() + " lies beyond the volume"};
      errno = 0;
      if (const uint32_t got = volume_->source().read(buffer, n, lcn * cs + in); got != n) {
        const int error = errno;
        std::string what = where() + " cannot be read: " + std::to_string(got) + " of " +
                           std::to_string(n) + " bytes";
        if (error != 0) return errnostatus(statuscode::unreadable, std::move(what), error);
        return {statuscode::unreadable, std::move(what)};
      }
    }
    buffer += n;
    offset += n;
    length -= n;
  }
  return status::fine();
}

status usnreader::read(int64_t from, std::vector<usnrecord>& out, int64_t& next, bool patient) {
  out.clear();
  const uint64_t end = uint64_t(data_.nextusn);
  const uint32_t cs = volume_->clustersize();
  uint64_t at = uint64_t(std::max<int64_t>({from, data_.firstusn, 0}));
  at = std::min(end, (at + 7) & ~uint64_t{7});
  uint32_t taken = 0;
  bool done = false;
  while (!done && at < end) {
    // A hole is skipped whole: it may be terabytes long.
    const ntfs::run* r = runs_.find(at / cs);
    if (!r || r->sparse()) {
      const uint64_t endvcn = r ? r->vcn + r->length : UINT64_MAX;
      const uint64_t holeend = endvcn > end / cs ? end : endvcn * cs;
      at = std::min(end, (std::max(at + 1, holeend) + page - 1) & ~uint64_t{page - 1});
      continue;
    }
    // One window of whole pages from at's page on (the last one cut at NextUsn).
    const uint64_t base = at & ~uint64_t{page - 1};
    const uint32_t length = uint32_t(std::min<uint64_t>(bufferbytes, end - base));
    if (status s = fill(base, window_.data(), length); !s.ok()) {
      next = int64_t(at);
      return s;
    }
    while (!done && at < base + length) {
      const uint64_t pageend = (at | (page - 1)) + 1;
      const uint8_t* p = window_.data() + (at - base);
      const uint32_t len = end - at < 4 ? 0 : get32(p);
      const bool sound = end - at >= headerbytes && len >= headerbytes && len % 8 == 0 &&
                         at + len <= pageend && get64(p + 24) == at && get16(p + 4) == 2 &&
                         get16(p + 56) % 2 == 0 && headerbytes + get16(p + 56) <= len;
      if (!sound || at + len > end) {
        // Zeros or damage: the rest of the page is given up. On the page NextUsn falls in,
        // it may be a record not yet written whole: it is read again later.
        // A writer may have grown $J before writing its records: zeros from here to the end
        // of what was read may be records still to come, so a patient read stops there too.
        if (pageend >= end ||
            (patient && std::all_of(p, static_cast<const uint8_t*>(window_.data()) + length,
                                    [](uint8_t b) { return b == 0; })))
          done = true;
        else
          at = pageend;
      } else if (taken + len > bufferbytes) {
        done = true;
      } else {
        usnrecord rec;
        rec.reference = get64(p + 8);
        rec.parent = get64(p + 16);
        rec.usn = int64_t(at);
        rec.timestamp = int64_t(get64(p + 32));
        rec.reason = get32(p + 40);
        rec.attributes = get32(p + 52);
        const uint16_t units = get16(p + 56) / 2;
        rec.name.resize(units);
        for (uint16_t i = 0; i < units; ++i) rec.name[i] = char16_t(get16(p + 60 + 2 * i));
        out.push_back(std::move(rec));
        taken += len;
        at += len;
      }
    }
  }
  next = int64_t(at);
  return status::fine();
}

// --- the table and the monitors ----------------------------------------------------------------

namespace {

struct journalstate {
  handler fn;
  lostfn lost;
  journaldata data;
  std::atomic<int64_t> current{0};  // written by sync, then only by the monitor thread
  uint64_t serial = 0;
  std::u16string drive;
  std::unique_ptr<usnreader> reader;  // used by the monitor thread only, once it runs
  std::thread thread;
  platform::mutex mu;
  platform::condvar wake;
  bool stop NV_GUARDED_BY(mu) = false;
  bool started = false;  // under the table's lock
};

platform::mutex tablemu;
std::map<uint64_t, std::shared_ptr<journalstate>> journaltable NV_GUARDED_BY(tablemu);

std::chrono::milliseconds pollinterval() {
  return std::chrono::milliseconds(
      std::clamp<uint32_t>(config::dword("JournalPollInterval").value_or(1000), 10, 3600000));
}

// Whether the stop was asked for, after waiting at most d for it.
bool stopped(journalstate& s, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  platform::uniquelock l(s.mu);
  while (!s.stop && std::chrono::steady_clock::now() < until) s.wake.waituntil(l, until);
  return s.stop;
}

void stop(journalstate& s) {
  {
    platform::lockguard l(s.mu);
    s.stop = true;
  }
  s.wake.notifyall();
}

// Drops the records that name an MFT record (or a folder) beyond the $MFT: a damaged or
// crafted journal, which would otherwise have the handler hold a row for each number up to
// it. One log line per read that had any.
void dropbeyond(journalstate& s, std::vector<usnrecord>& records, int64_t from) {
  const uint64_t limit = s.reader->mftrecords();
  size_t dropped = 0;
  uint64_t highest = 0;
  std::erase_if(records, [&](const usnrecord& r) {
    const uint64_t number = std::max(ntfs::recordnumber(r.reference), ntfs::recordnumber(r.parent));
    if (number < limit) return false;
    ++dropped;
    highest = std::max(highest, number);
    return true;
  });
  if (dropped)
    logprintf(
        "ntfs::journal: %llx: %zu records read from usn %llx name MFT records up to %llu, "
        "beyond the %llu the $MFT holds; skipped\n",
        static_cast<unsigned long long>(s.serial), dropped, static_cast<unsigned long long>(from),
        static_cast<unsigned long long>(highest), static_cast<unsigned long long>(limit));
}

// Follows the journal from the current USN: reads what is there buffer by buffer, hands each
// record on, then moves the current USN; when nothing new is there, polls again after the
// interval. Ends on a stop request, or when the journal was deleted and created again or has
// dropped records not read yet (the index can no longer follow it).
void monitor(journalstate& s, std::chrono::milliseconds interval) {
  std::vector<usnrecord> records;
  int stalls = 0;  // polls in a row that found records due but read none
  int doubts = 0;  // polls in a row that found the journal overtaken or replaced
  int unread = 0;  // polls in a row whose journal record did not read
  while (!stopped(s, std::chrono::milliseconds(0))) {
    const int64_t current = s.current.load();
    // Memory running out fails this read alone: the position stays, and it is read again.
    try {
      int64_t next = 0;
      // Zeros where records are due are waited for over two polls, then taken for damage and
      // passed over, so that a journal with a zeroed stretch is still followed past it.
      const bool patient = stalls < 2;
      // A volume that does not read just now (a record being written) is tried again later.
      bool refreshed = s.reader->refresh().ok();
      unread = refreshed ? 0 : unread + 1;
      bool gone = false;
      if (unread >= 2) {
        // The journal's record no longer holds it: the journal was deleted, and may have been
        // created again in another record (or the same one reused). Looked for afresh, so that
        // the monitor never waits in silence on a record that will not come back.
        usnreader::opened fresh = usnreader::open(ntfs::openvolume(s.drive), s.drive);
        if (fresh.reader) {
          s.reader = std::move(fresh.reader);
          refreshed = true;
        } else {
          gone = fresh.result.code() == statuscode::norecord;
        }
      }
      const bool read = refreshed && s.reader->data().id == s.data.id &&
                        s.reader->read(current, records, next, patient).ok();
      stalls = read && next == current && current < s.reader->data().nextusn ? stalls + 1 : 0;
      // A journal seen overtaken, replaced or gone is believed on the second poll in a row: a
      // writer in the middle of changing $J or $Max can look like any of them for a moment.
      const char* why =
          gone                                          ? "the journal was deleted"
          : read && s.reader->data().firstusn > current ? "the journal dropped records not read yet"
          : s.reader->data().id != s.data.id ? "the journal was deleted and created again"
                                             : nullptr;
      doubts = why ? doubts + 1 : 0;
      if (why && doubts >= 2) {
        if (s.lost) s.lost(s.serial, why);
        return;
      }
      if (!why && read && next > current) {
        dropbeyond(s, records, current);
        if (!s.fn || s.fn(s.serial, records, next)) {
          s.current.store(next);
          continue;
        }
        logprintf(
            "ntfs::journal: %llx: the records from usn %llx were not applied; read again in "
            "%lld ms\n",
            static_cast<unsigned long long>(s.serial), static_cast<unsigned long long>(current),
            static_cast<long long>(interval.count()));
      }
    } catch (const std::bad_alloc&) {
      logprintf(
          "ntfs::journal: %llx: no memory for the records from usn %llx; read again in %lld "
          "ms\n",
          static_cast<unsigned long long>(s.serial), static_cast<unsigned long long>(current),
          static_cast<long long>(interval.count()));
    } catch (...) {
      // The monitor ends, saying why, and tells its owner as for a journal it can no longer
      // follow: the changes from here on would be missed.
      std::string what = "an unknown error";
      try {
        throw;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
      }
      logprintf("ntfs::journal: %llx: following the journal failed at usn %llx (%s); it stops\n",
                static_cast<unsigned long long>(s.serial), static_cast<unsigned long long>(current),
                logescape(what).c_str());
      if (s.lost) s.lost(s.serial, "following it failed on an error");
      return;
    }
    if (stopped(s, interval)) return;
  }
}

std::string narrow(std::u16string_view s) {
  return text::toutf8(s);
}

}  // namespace

status query(std::u16string_view drive, journaldata& out) {
  usnreader::opened o = usnreader::open(ntfs::openvolume(drive), std::u16string(drive));
  if (!o.reader) return o.result;
  out = o.reader->data();
  return status::fine();
}

status sync(std::u16string_view drive, uint64_t serial, int64_t start, bool resume, handler fn,
            lostfn lost) {
  const std::string name = narrow(drive);
  ntfs::openedvolume v = ntfs::openvolume(drive);
  if (!v.reader) {
    logprintf("ntfs::journal::sync: CF failed, vol=%s, le=%d: %s\n", name.c_str(), ENOENT,
              v.result.message().c_str());
    return {statuscode::nodrive, "the volume does not open: " + v.result.message()};
  }
  usnreader::opened o = usnreader::open(std::move(v), std::u16string(drive));
  if (!o.reader) {
    const status& why = o.result;
    logprintf("ntfs::journal::sync: DIC failed, vol=%s, le=%d: %s\n", name.c_str(), errnoof(why),
              why.message().c_str());
    return why;
  }
  std::shared_ptr<journalstate> s;
  try {
    s = std::make_shared<journalstate>();
  } catch (const std::bad_alloc&) {
    return {statuscode::nomemory, "no memory for the journal"};
  }
  s->fn = std::move(fn);
  s->lost = std::move(lost);
  s->data = o.reader->data();
  const int64_t usn = start < s->data.firstusn ? s->data.firstusn
                      : resume                 ? start
                                               : s->data.nextusn;
  s->current.store(usn);
  s->serial = serial;
  s->drive = std::u16string(drive);
  s->reader = std::move(o.reader);
  std::shared_ptr<journalstate> old;
  {
    platform::lockguard l(tablemu);
    std::shared_ptr<journalstate>& slot = journaltable[serial];
    old = std::move(slot);
    slot = s;
  }
  if (old) {
    stop(*old);
    if (old->thread.joinable()) old->thread.join();
  }
  logprintf("ntfs::journal::sync: %s, serial: %llx, usn=%llx\n", name.c_str(),
            static_cast<unsigned long long>(serial), static_cast<unsigned long long>(usn));
  return status::fine();
}

status startmonitor(uint64_t serial) {
  platform::lockguard l(tablemu);
  auto it = journaltable.find(serial);
  if (it == journaltable.end() || !it->second->reader)
    return {statuscode::norecord, "the volume's journal was not synchronised"};
  if (it->second->started) return {statuscode::failed, "the volume's journal is monitored already"};
  journalstate& s = *it->second;
  try {
    // A monitor that fails says so as one that loses the journal does: the index is then
    // rebuilt at the next start instead of trusting a position no longer followed.
    s.thread = platform::startthread(
        "ntfs::journal::monitor", [&s, interval = pollinterval()] { monitor(s, interval); },
        [&s] {
          if (s.lost) s.lost(s.serial, "its monitor failed");
        });
  } catch (const std::system_error& e) {
    logprintf("ntfs::journal::startmonitor: CT failed, serial=%llx, le=%d\n",
              static_cast<unsigned long long>(serial), e.code().value());
    return errnostatus(statuscode::failed, "the journal's monitor cannot be started",
                       e.code().value());
  }
  s.started = true;
  logprintf("ntfs::journal: monitoring %llx...\n", static_cast<unsigned long long>(serial));
  return status::fine();
}

int64_t currentusn(uint64_t serial) {
  platform::lockguard l(tablemu);
  auto it = journaltable.find(serial);
  return it == journaltable.end() ? 0 : it->second->current.load();
}

status data(uint64_t serial, journaldata& out) {
  platform::lockguard l(tablemu);
  auto it = journaltable.find(serial);
  if (it == journaltable.end())
    return {statuscode::norecord, "the volume's journal was not synchronised"};
  out = it->second->data;
  return status::fine();
}

void deinit() {
  // The states stay in the table until their monitors have ended: a handler still handling its
  // buffer reads the current USN through the table.
  std::vector<std::shared_ptr<journalstate>> states;
  {
    platform::lockguard l(tablemu);
    for (const auto& [serial, s] : journaltable) states.push_back(s);
  }
  for (const std::shared_ptr<journalstate>& s : states) stop(*s);
  for (const std::shared_ptr<journalstate>& s : states)
    if (s->thread.joinable()) s->thread.join();
  {
    platform::lockguard l(tablemu);
    for (const std::shared_ptr<journalstate>& s : states) {
      auto it = journaltable.find(s->serial);
      if (it != journaltable.end() && it->second == s) journaltable.erase(it);
    }
  }
  states.clear();
  logprintf("ntfs::journal::deinit... complete\n");
}

}  // namespace journal

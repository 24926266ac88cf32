// The content of a file's data streams, and attribute lists read whole.
#include "engine/ntfs/content.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "engine/ntfs/bytes.h"
#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/layout.h"
#include "engine/ntfs/lznt1.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/scanstate.h"
#include "engine/ntfs/volume.h"
#include "engine/ntfs/wof.h"
#include "platform/log.h"

namespace ntfs {

namespace {

// File data is read and delivered in pieces no larger than this, whatever the run length.
constexpr uint64_t piecemax = 4u << 20;
// The most zeros in a row a content matcher is fed: more than any content text (at most
// 65,536 units) can span, and a sparse file of any size (or a run list that claims one) is
// then matched in time bounded by its runs, not by its size.
constexpr uint64_t matchzeros = 1u << 20;
// A larger attribute list is not one the file system writes.
constexpr uint64_t listmax = 4u << 20;
constexpr uint64_t unknownnumber = ~uint64_t{0};
// The largest compression unit decoded: 16 clusters of 64 KiB. The file system writes 16
// clusters of at most 4 KiB; a larger claim is not a stream it wrote.
constexpr uint64_t unitmax = 1u << 20;

// Holes and the tail past the initialized size come from here, one piece at a time, so that a
// hole of any size costs no memory. Never written.
alignas(4096) uint8_t zeros[1 << 20];

using stream = ntfs::datastream;

// Where a stream goes: pieces of data to sink; holes to hole as counts, or, without one, to
// sink as zeros, at most zeroslimit of them in a row.
struct output {
  chunksink sink = nullptr;
  holesink hole = nullptr;
  void* context = nullptr;
  uint64_t zeroslimit = UINT64_MAX;
  // Where set, the first reason part of the stream could not be had (beside the call's count,
  // which its other threads' reads share): for a caller that must know its own read failed.
  std::string* failure = nullptr;
};

void failedpart(ntfs::scanstate& state, const output& out, uint64_t bytes, const char* why) {
  state.failed(bytes, why);
  if (out.failure && out.failure->empty()) *out.failure = why;
}

bool deliverzeros(const ntfs::scanstate& state, uint64_t n, chunksink sink, void* context) {
  while (n > 0) {
    if (state.cancelled()) return false;
    uint32_t k = uint32_t(std::min<uint64_t>(n, sizeof zeros));
    if (!sink(context, zeros, k)) return false;
    n -= k;
  }
  return true;
}

// How far a non-resident stream's runs may be used: up to the first run that maps clusters
// mapped before (logged; the file system never writes one, and following it could read the
// volume many times over). limit: the bytes delivered, valid: those of them initialized.
struct streamspan {
  uint64_t distinct;  // VCN
  uint64_t limit;
  uint64_t valid;
};
streamspan spanof(const runmap& runs, uint64_t datasize, uint64_t initialized, uint32_t cs) {
  streamspan out;
  out.distinct = ntfs::distinctend(runs);
  if (out.distinct < runs.endvcn())
    logprintf("mft::parseContent: run at vcn %llu maps clusters mapped before\n",
              static_cast<unsigned long long>(out.distinct));
  out.limit = std::min(datasize, ntfs::bytesof(out.distinct, cs));
  out.valid = std::min(initialized, out.limit);
  return out;
}

// Holes met on the way through a stream and not yet handed on: they go together before the next
// data, as one count to the hole sink or, without one, as zeros, at most zeroslimit in a row.
struct pendinghole {
  const ntfs::scanstate& state;
  const output& out;
  uint64_t bytes = 0;    // met and not yet handed on
  uint64_t zerorun = 0;  // zeros in a row handed on since the last data

  // False when the sink or the call's cancel flag stopped the stream.
  bool flush() {
    const uint64_t n = bytes;
    bytes = 0;
    if (n == 0) return true;
    if (out.hole) return out.hole(out.context, n);
    const uint64_t k = std::min(n, out.zeroslimit - std::min(zerorun, out.zeroslimit));
    zerorun += n;
    return deliverzeros(state, k, out.sink, out.context);
  }
  // The same before a piece of data, which ends the run of zeros.
  bool beforedata() {
    if (!flush()) return false;
    zerorun = 0;
    return true;
  }
};

// Delivers bytes [0, min(data size, mapped size)) of a non-resident stream, the runs used only
// up to the first one that maps clusters mapped before. Holes and the part past the initialized
// size are counted, never walked: a stretch of them costs the same whatever its length. Returns
// false when the sink or the call's cancel flag stopped it, true when it ended on its own (also
// early, where a run leaves the volume or at a buffer that cannot be had). What could not be
// had goes to state.
bool deliverruns(ntfsvolume& v, ntfs::scanstate& state, const runmap& runs, uint64_t datasize,
                 uint64_t initialized, const output& out) {
  if (runs.empty() || runs.firstvcn() != 0) return true;
  const uint32_t cs = v.clustersize();
  const uint64_t total = v.geometry().totalclusters;
  const streamspan span = spanof(runs, datasize, initialized, cs);
  const uint64_t limit = span.limit, valid = span.valid;
  std::unique_ptr<uint8_t, ntfs::freer> buffer;
  uint64_t buffersize = 0;
  bool warned = false;
  pendinghole hole{state, out};
  for (const ntfs::run& r : runs) {
    const uint64_t start = ntfs::bytesof(r.vcn, cs);
    if (start >= limit) break;
    const uint64_t end = std::min(limit, ntfs::bytesof(r.vcn + r.length, cs));
    if (r.sparse() || start >= valid) {
      hole.bytes += end - start;
      continue;
    }
    for (uint64_t p = start; p < end;) {
      if (p >= valid) {
        hole.bytes += end - p;
        break;
      }
      if (state.cancelled() || !hole.beforedata()) return false;
      uint64_t n = std::min(piecemax, std::min(end, valid) - p);
      const uint64_t lcn = r.lcn + (p - start) / cs;
      if (lcn >= total || (n + cs - 1) / cs > total - lcn) {
        // The part of the run inside the volume is read as any piece is (an image cut short
        // keeps what it holds); the stream ends where the volume does.
        const uint64_t inside = lcn < total ? std::min(n, (total - lcn) * cs) : 0;
        if (inside == 0) {
          logprintf("mft::parseContent: run at lcn %llu lies beyond the volume\n",
                    static_cast<unsigned long long>(lcn));
          failedpart(state, out, limit - p, "a data run lies beyond the end of the volume");
          return true;
        }
        n = inside;
      }
      const uint64_t clusters = (n + cs - 1) / cs;
      const uint64_t need = (clusters * cs + 4095) & ~uint64_t{4095};
      if (need > buffersize) {
        buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, need)));
        buffersize = buffer ? need : 0;
        if (!buffer) {
          logprintf("mft::parseContent: no memory for %llu bytes\n",
                    static_cast<unsigned long long>(need));
          failedpart(state, out, limit - p, "no memory for a read buffer");
          return true;
        }
      }
      // An unreadable piece reads as zeros: what follows keeps its place in the file.
      uint32_t got = v.source().read(buffer.get(), uint32_t(clusters * cs), lcn * cs);
      if (got < n) {
        failedpart(state, out, n - got, "a read of the volume failed");
        if (!warned)
          logprintf("mft::parseContent: read failed at lcn %llu\n",
                    static_cast<unsigned long long>(lcn));
        warned = true;
        std::memset(buffer.get() + got, 0, n - got);
      }
      if (!out.sink(out.context, buffer.get(), uint32_t(n))) return false;
      p += n;
    }
  }
  return hole.flush();
}

// An allocated stretch of one compression unit.
struct extent {
  uint64_t lcn;
  uint64_t clusters;
};

// Reads the extents one after another into buffer; the bytes read.
uint64_t readextents(ntfsvolume& v, std::span<const extent> extents, uint8_t* buffer) {
  const uint32_t cs = v.clustersize();
  uint64_t at = 0;
  for (const extent& e : extents) {
    const uint32_t n = uint32_t(e.clusters * cs);
    const uint32_t got = v.source().read(buffer + at, n, e.lcn * cs);
    at += got;
    if (got < n) break;
  }
  return at;
}

// Delivers bytes [0, min(data size, mapped size)) of a compressed stream, unit by unit, to out as
// deliverruns does. A unit is 2^shift clusters: wholly sparse, it is a hole; with every mapped
// cluster allocated, it is stored as it is; with allocated clusters and a hole, the allocated
// ones hold LZNT1 data that decompresses to the unit. A unit that cannot be read or does not
// decode is reported to state and handed on as a hole, so that what follows keeps its place;
// its stored bytes are never handed on as the file's.
bool deliverunits(ntfsvolume& v, ntfs::scanstate& state, const runmap& runs, uint64_t datasize,
                  uint64_t initialized, unsigned shift, const output& out) {
  if (runs.empty() || runs.firstvcn() != 0) return true;
  const uint32_t cs = v.clustersize();
  const uint64_t total = v.geometry().totalclusters;
  const streamspan span = spanof(runs, datasize, initialized, cs);
  const uint64_t distinct = span.distinct, limit = span.limit, valid = span.valid;
  if (limit == 0) return true;
  if (shift == 0 || shift > 16 || (uint64_t{cs} << shift) > unitmax) {
    state.failed(limit, "the stream's compression unit of 2^" + std::to_string(shift) +
                            " clusters is not one the file system writes");
    return true;
  }
  const uint64_t unitclusters = uint64_t{1} << shift;
  const uint64_t unitbytes = uint64_t{cs} << shift;
  const uint64_t room = (unitbytes + 4095) & ~uint64_t{4095};
  std::unique_ptr<uint8_t, ntfs::freer> stored(
      static_cast<uint8_t*>(std::aligned_alloc(4096, room)));
  std::unique_ptr<uint8_t, ntfs::freer> plain(
      static_cast<uint8_t*>(std::aligned_alloc(4096, room)));
  if (!stored || !plain) {
    logprintf("mft::parseContent: no memory for a compression unit of %llu bytes\n",
              static_cast<unsigned long long>(unitbytes));
    return true;
  }
  std::vector<extent> extents;
  extents.reserve(unitclusters);
  pendinghole hole{state, out};
  // One log line a stream: the reused clusters of a deleted file fail in every unit.
  bool warned = false;
  auto failed = [&](uint64_t start, uint64_t end, const char* what) {
    if (!warned)
      logprintf("mft::parseContent: the compression unit at offset %llu %s\n",
                static_cast<unsigned long long>(start), what);
    warned = true;
    state.failed(end - start, "a compressed unit at offset " + std::to_string(start) + " " + what);
    hole.bytes += end - start;
  };
  auto r = runs.begin();
  for (uint64_t vcn = 0; ntfs::bytesof(vcn, cs) < limit; vcn += unitclusters) {
    if (state.cancelled()) return false;
    const uint64_t start = vcn * cs;
    const uint64_t end = start + std::min(unitbytes, limit - start);
    const uint64_t data = std::min(end, std::max(start, valid));  // [start, data) initialized
    if (data == start) {
      hole.bytes += limit - start;  // all the rest lies past the initialized size
      break;
    }
    const uint64_t last = std::min(distinct, vcn + unitclusters);
    while (r != runs.end() && r->vcn + r->length <= vcn) ++r;
    if (r != runs.end() && r->sparse()) {
      // Whole units inside one hole are a hole together: a sparse stream costs its runs, not
      // its size.
      const uint64_t through = std::min(r->vcn + r->length, distinct) & ~(unitclusters - 1);
      if (through >= vcn + unitclusters) {
        const uint64_t to = std::min(limit, ntfs::bytesof(through, cs));
        hole.bytes += to - start;
        vcn = through - unitclusters;
        continue;
      }
    }
    extents.clear();
    uint64_t allocated = 0;
    bool sparse = false, outside = false;
    for (auto i = r; i != runs.end() && i->vcn < last; ++i) {
      const uint64_t from = std::max(i->vcn, vcn), to = std::min(i->vcn + i->length, last);
      if (i->sparse()) {
        sparse = true;
        continue;
      }
      const uint64_t lcn = i->lcn + (from - i->vcn);
      if (lcn >= total || to - from > total - lcn) outside = true;
      extents.push_back({lcn, to - from});
      allocated += to - from;
    }
    if (allocated == 0) {
      hole.bytes += end - start;
      continue;
    }
    if (outside) {
      failed(start, end, "lies beyond the end of the volume");
      continue;
    }
    if (!sparse) {
      // Stored as it is: only the clusters that hold initialized bytes are read.
      uint64_t need = (data - start + cs - 1) / cs;
      for (size_t k = 0; k < extents.size(); ++k) {
        if (need <= extents[k].clusters) {
          extents[k].clusters = need;
          extents.resize(k + 1);
          break;
        }
        need -= extents[k].clusters;
      }
      const uint64_t got = readextents(v, extents, stored.get());
      if (got < data - start) {
        state.failed(data - start - got, "a read of the volume failed");
        std::memset(stored.get() + got, 0, data - start - got);
      }
      if (!hole.beforedata()) return false;
      if (!out.sink(out.context, stored.get(), uint32_t(data - start))) return false;
      hole.bytes += end - data;
      continue;
    }
    const uint64_t got = readextents(v, extents, stored.get());
    if (got < allocated * cs) {
      failed(start, end, "cannot be read");
      continue;
    }
    size_t produced = 0;
    if (!lznt1::decompress({stored.get(), got}, {plain.get(), unitbytes}, produced)) {
      failed(start, end, "does not decode");
      continue;
    }
    // A unit that decompresses short (the file's last) reads as zeros after its data.
    std::memset(plain.get() + produced, 0, unitbytes - produced);
    if (!hole.beforedata()) return false;
    if (!out.sink(out.context, plain.get(), uint32_t(data - start))) return false;
    hole.bytes += end - data;
  }
  return hole.flush();
}

// Content testing as a sink: one test for the whole stream, stop once it passed.
struct matching {
  std::unique_ptr<contenttest> test;
  bool matched = false;
};

bool matchsink(void* context, const uint8_t* bytes, uint32_t count) {
  auto* m = static_cast<matching*>(context);
  if (count == 0) return true;
  if (m->test->take(bytes, count)) {
    m->matched = true;
    return false;
  }
  return true;
}

// Delivers the stream to out.
void deliver(ntfsvolume& v, ntfs::scanstate& state, const stream& s, const output& out) {
  if (s.resident) {
    if (!s.value.empty()) out.sink(out.context, s.value.data(), uint32_t(s.value.size()));
  } else if (s.encrypted && !state.raw()) {
    state.failed(s.datasize, "the stream is encrypted");
  } else if (s.compressed) {
    deliverunits(v, state, s.runs, s.datasize, s.initialized, s.unitshift, out);
  } else {
    deliverruns(v, state, s.runs, s.datasize, s.initialized, out);
  }
}

// Where a content test's stream goes: every hole as zeros, at most matchzeros of them in a row.
output matchoutput(matching& m) {
  output out;
  out.sink = matchsink;
  out.context = &m;
  out.zeroslimit = matchzeros;
  return out;
}

// The WOF reparse point of the base record number whose attributes are map, when it has one:
// in the record, or in the extension record its $ATTRIBUTE_LIST names for it.
std::optional<wof::point> wofpoint(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
                                   const attributemap& map) {
  std::optional<attributes::attribute> a = map.find(typecode::reparsepoint);
  if (a) return a->nonresident ? std::nullopt : wof::parse(a->value);
  std::optional<attributes::attribute> list = map.find(typecode::attributelist);
  if (!list) return std::nullopt;
  // The flags say whether there is one to look for, without reading the list again.
  namespace si = layout::standard;
  std::optional<attributes::attribute> standard = map.find(typecode::standardinformation);
  if (standard && !standard->nonresident && standard->value.size() >= si::size &&
      !(le::load<uint32_t>(standard->value.data() + si::fileattributes) & si::reparsepointflag))
    return std::nullopt;
  std::optional<wof::point> out;
  std::vector<uint8_t> buffer(v.recordsize());
  walklist(v, state, *list, [&](const listentry& e) {
    if (e.type != typecode::reparsepoint) return true;
    recordheader h;
    if (e.recordnumber() == number || !readrecord(v, e.recordnumber(), buffer).ok() ||
        !ntfs::header(buffer, h))
      return false;
    if (number != unknownnumber && ntfs::recordnumber(h.basereference) != number) return false;
    a = attributes::get(buffer).find(typecode::reparsepoint);
    if (a && !a->nonresident) out = wof::parse(a->value);
    return false;
  });
  return out;
}

// What the extent at VCN 0 of a non-resident stream says about all of it.
void takesizes(const attributes::attribute& a, stream& out) {
  out.datasize = a.datasize;
  out.initialized = a.initializedsize;
  out.compressed = a.compressed();
  out.encrypted = a.encrypted();
  out.unitshift = a.compressionunit;
}

// The $DATA of the record of that name (u"": the unnamed one): resident, or every extent in VCN
// order, those past the base record found through the attribute list. An extent that cannot be
// found or read ends the runs there.
void gatherstream(ntfsvolume& v, ntfs::scanstate& state, uint64_t number, const attributemap& map,
                  std::u16string_view name, stream& out) {
  std::optional<attributes::attribute> data = map.find(typecode::data, name);
  if (data && !data->nonresident) {
    out.resident = true;
    out.value = data->value;
    return;
  }
  std::optional<attributes::attribute> list = map.find(typecode::attributelist);
  if (data && data->firstvcn == 0) {
    if (!ntfs::dataruns(*data, out.runs)) return;
    takesizes(*data, out);
    // The base record's extent may cover the whole stream; otherwise the list names the rest.
    if (!list || ntfs::bytesof(out.runs.endvcn(), v.clustersize()) >= out.datasize) return;
  }
  if (!list) return;
  std::vector<uint8_t> buffer(v.recordsize());
  walklist(v, state, *list, [&](const listentry& e) {
    if (e.type != typecode::data || !utf16::equals(e.name, name)) return true;
    if (e.firstvcn != out.runs.endvcn() || e.recordnumber() == number) return true;
    recordheader h;
    if (!readrecord(v, e.recordnumber(), buffer).ok() || !ntfs::header(buffer, h)) return false;
    if (number != unknownnumber && ntfs::recordnumber(h.basereference) != number) return false;
    for (const attributes::attribute& a : attributes::get(buffer)) {
      if (a.type != typecode::data || !utf16::equals(a.name, name) || a.firstvcn != e.firstvcn)
        continue;
      if (!a.nonresident) {
        if (out.runs.empty() && e.firstvcn == 0) {
          out.held.assign(a.value.begin(), a.value.end());
          out.value = out.held;
          out.resident = true;
        }
        return false;
      }
      if (a.firstvcn == 0) takesizes(a, out);
      return ntfs::appendruns(a, out.runs);
    }
    return false;
  });
}

bool appendsink(void* context, const uint8_t* bytes, uint32_t count) {
  auto* v = static_cast<std::vector<uint8_t>*>(context);
  v->insert(v->end(), bytes, bytes + count);
  return true;
}

}  // namespace

status readlist(ntfsvolume& v, ntfs::scanstate& state, const attributes::attribute& list,
                std::vector<uint8_t>& storage, std::span<const uint8_t>& out) {
  if (!list.nonresident) {
    out = list.value;
    return status::fine();
  }
  if (list.datasize > listmax)
    return {statuscode::unreadable, "the attribute list claims " + std::to_string(list.datasize) +
                                        " bytes, more than " + std::to_string(listmax)};
  runmap runs;
  if (list.firstvcn != 0 || !ntfs::dataruns(list, runs))
    return {statuscode::unreadable, "the attribute list's runs do not decode"};
  storage.clear();
  storage.reserve(list.datasize);
  std::string failure;
  output to;
  to.sink = appendsink;
  to.context = &storage;
  to.failure = &failure;
  deliverruns(v, state, runs, list.datasize, list.initializedsize, to);
  out = storage;
  if (!failure.empty())
    return {statuscode::unreadable, "the attribute list's data cannot be read: " + failure};
  if (storage.empty()) return {statuscode::unreadable, "the attribute list's data cannot be read"};
  return status::fine();
}

namespace {

// The stream called name of the record to out: the base record's when record is an extension
// record, the decompressed data of a compacted file for its unnamed stream. What the file
// system never writes ends the stream; false, with a log line, when memory runs out.
bool readstream(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
                std::span<const uint8_t> record, const attributemap& map, std::u16string_view name,
                const output& out) {
  try {
    stream s;
    // An extension record stands for its base record's stream.
    std::vector<uint8_t> base;
    attributemap basemap;
    const attributemap* use = &map;
    recordheader h;
    if (!map.find(typecode::data) && !map.find(typecode::attributelist) &&
        ntfs::header(record, h) && !h.isbase()) {
      base.resize(v.recordsize());
      if (readrecord(v, ntfs::recordnumber(h.basereference), base).ok()) {
        basemap = attributes::get(base);
        use = &basemap;
        number = ntfs::recordnumber(h.basereference);
      }
    }
    // A file compacted by Windows keeps its data compressed in a named stream; its unnamed
    // stream is an empty sparse one that only gives the size.
    if (name.empty())
      if (std::optional<wof::point> p = wofpoint(v, state, number, *use)) {
        gatherstream(v, state, number, *use, u"", s);
        const uint64_t size = s.resident ? s.value.size() : s.datasize;
        stream packed;
        gatherstream(v, state, number, *use, wof::streamname, packed);
        const bool found = packed.resident || !packed.runs.empty() ||
                           use->find(typecode::data, wof::streamname).has_value();
        wof::deliver(v, state, *p, size, found ? &packed : nullptr, out.sink, out.context);
        return true;
      }
    gatherstream(v, state, number, *use, name, s);
    deliver(v, state, s, out);
    return true;
  } catch (const std::bad_alloc&) {
    logprintf("mft::readcontent: no memory for the stream of record %llu\n",
              static_cast<unsigned long long>(number));
    return false;
  }
}

}  // namespace

void readcontent(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
                 std::span<const uint8_t> record, const attributemap& map, std::u16string_view name,
                 chunksink sink, holesink hole, void* context) {
  output out;
  out.sink = sink;
  out.hole = hole;
  out.context = context;
  if (sink) readstream(v, state, number, record, map, name, out);
}

bool matchcontent(ntfsvolume& v, ntfs::scanstate& state, uint64_t number,
                  std::span<const uint8_t> record, const attributemap& map,
                  const recordtest& test) {
  if (!test.testscontent()) return true;
  matching m;
  m.test = test.content();
  if (!m.test) {
    logprintf("mft::matchcontent: no memory for the content test of record %llu\n",
              static_cast<unsigned long long>(number));
    return false;
  }
  return readstream(v, state, number, record, map, u"", matchoutput(m)) && m.matched;
}

bool openstream(ntfsvolume& v, ntfs::scanstate& state, uint64_t number, const attributemap& map,
                std::u16string_view name, datastream& out) {
  out = {};
  gatherstream(v, state, number, map, name, out);
  return out.resident || !out.runs.empty() || map.find(typecode::data, name).has_value();
}

void parseContent(ntfsvolume& v, ntfs::scanstate& state, const attributes::attribute& data,
                  chunksink sink, void* context) {
  if (!sink) return;
  try {
    stream s;
    if (!data.nonresident) {
      if (data.named()) return;
      s.resident = true;
      s.value = data.value;
    } else if (ntfs::dataruns(data, s.runs)) {
      takesizes(data, s);
    }
    output out;
    out.sink = sink;
    out.context = context;
    deliver(v, state, s, out);
  } catch (const std::bad_alloc&) {
    logprintf("mft::parseContent: no memory for the stream\n");
  }
}

}  // namespace ntfs

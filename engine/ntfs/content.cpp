// Attribute lists, names, sizes and the content of a file's unnamed data stream.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/host/log.h"
#include "engine/ntfs/mft.h"

namespace {

// File data is read and delivered in pieces no larger than this, whatever the run length.
constexpr uint64_t piecemax = 4u << 20;
// The most zeros in a row a content matcher is fed: enough for any match a user means, and a
// sparse file of any size (or a run list that claims one) is then matched in bounded time.
constexpr uint64_t matchzeros = 64u << 20;
// An attribute list naming more than this is not one the file system writes (a file has at
// most 1024 links).
constexpr size_t listedmax = 4096;
// A larger attribute list is not one the file system writes.
constexpr uint64_t listmax = 4u << 20;
constexpr uint64_t unknownnumber = ~uint64_t{0};

// Holes and the tail past the initialized size come from here, one piece at a time, so that a
// hole of any size costs no memory. Never written.
alignas(4096) uint8_t zeros[1 << 20];

uint64_t bytesof(uint64_t clusters, uint32_t size) {
  return clusters > UINT64_MAX / size ? UINT64_MAX : clusters * size;
}

struct freer {
  void operator()(uint8_t* p) const { std::free(p); }
};

// A file's unnamed data stream as its records describe it.
struct stream {
  bool resident = false;
  std::span<const uint8_t> value;  // resident
  std::vector<uint8_t> held;       // a resident value copied out of an extension record
  runmap runs;                     // non-resident: every extent, merged
  uint64_t datasize = 0;
  uint64_t initialized = 0;
};

bool deliverzeros(uint64_t n, chunksink sink, void* context) {
  while (n > 0) {
    uint32_t k = uint32_t(std::min<uint64_t>(n, sizeof zeros));
    if (!sink(context, zeros, k)) return false;
    n -= k;
  }
  return true;
}

// Delivers bytes [0, min(data size, mapped size)) of a non-resident stream. Returns false when
// the sink or the volume's cancel predicate stopped it, true when it ended on its own (also
// early, at a run that lies beyond the volume or a buffer that cannot be had).
bool deliverruns(ntfsvolume& v, const runmap& runs, uint64_t datasize, uint64_t initialized,
                 chunksink sink, void* context, uint64_t zeroslimit = UINT64_MAX) {
  if (runs.empty() || runs.firstvcn() != 0) return true;
  const uint32_t cs = v.clustersize();
  const uint64_t total = v.geometry().totalclusters;
  const uint64_t limit = std::min(datasize, bytesof(runs.endvcn(), cs));
  const uint64_t valid = std::min(initialized, limit);
  std::unique_ptr<uint8_t, freer> buffer;
  uint64_t buffersize = 0;
  bool warned = false;
  uint64_t zeros = 0;  // zeros delivered since the last data
  for (const run& r : runs) {
    const uint64_t start = bytesof(r.vcn, cs);
    if (start >= limit) break;
    const uint64_t end = std::min(limit, bytesof(r.vcn + r.length, cs));
    for (uint64_t p = start; p < end;) {
      if (v.cancelled()) return false;
      const uint64_t n = std::min(piecemax, end - p);
      if (r.sparse() || p >= valid) {
        uint64_t k = std::min(n, zeroslimit - std::min(zeros, zeroslimit));
        if (k && !deliverzeros(k, sink, context)) return false;
        zeros += n;
        p += n;
        continue;
      }
      zeros = 0;
      const uint64_t lcn = r.lcn + (p - start) / cs;
      const uint64_t ondisk = std::min(n, valid - p);
      const uint64_t clusters = (ondisk + cs - 1) / cs;
      if (lcn >= total || clusters > total - lcn) {
        logprintf("mft::parseContent: run at lcn %llu lies beyond the volume\n",
                  static_cast<unsigned long long>(lcn));
        return true;
      }
      const uint64_t need = (std::max(n, clusters * cs) + 4095) & ~uint64_t{4095};
      if (need > buffersize) {
        buffer.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, need)));
        buffersize = buffer ? need : 0;
        if (!buffer) {
          logprintf("mft::parseContent: no memory for %llu bytes\n",
                    static_cast<unsigned long long>(need));
          return true;
        }
      }
      // An unreadable piece reads as zeros: what follows keeps its place in the file.
      uint32_t want = uint32_t(clusters * cs);
      uint32_t got = v.source().read(buffer.get(), want, lcn * cs);
      if (got < ondisk) {
        if (!warned)
          logprintf("mft::parseContent: read failed at lcn %llu\n",
                    static_cast<unsigned long long>(lcn));
        warned = true;
        std::memset(buffer.get() + got, 0, ondisk - got);
      }
      if (n > ondisk) std::memset(buffer.get() + ondisk, 0, n - ondisk);
      if (!sink(context, buffer.get(), uint32_t(n))) return false;
      p += n;
    }
  }
  return true;
}

// Content matching as a sink: one scan state for the whole stream, stop at the first match.
struct matching {
  const search::narrowsearch* matcher = nullptr;
  bool continued = false;
  bool matched = false;
  search::scanstate state;
};

bool matchsink(void* context, const uint8_t* bytes, uint32_t count) {
  auto* m = static_cast<matching*>(context);
  if (count == 0) return true;
  if (m->matcher->find(bytes, count, m->state, m->continued) != -1) {
    m->matched = true;
    return false;
  }
  m->continued = true;
  return true;
}

// Delivers the stream to the sink, or matches it without one. The result is readcontent's.
bool deliver(ntfsvolume& v, const stream& s, chunksink sink, void* context) {
  std::unique_ptr<matching> m;
  if (!sink) {
    if (!v.contentmatcher()) return true;
    m = std::make_unique<matching>();
    m->matcher = v.contentmatcher();
    sink = matchsink;
    context = m.get();
  }
  if (s.resident) {
    if (!s.value.empty()) sink(context, s.value.data(), uint32_t(s.value.size()));
  } else {
    deliverruns(v, s.runs, s.datasize, s.initialized, sink, context, m ? matchzeros : UINT64_MAX);
  }
  return m && m->matched;
}

// The unnamed $DATA of the record: resident, or every extent in VCN order, those past the base
// record found through the attribute list. An extent that cannot be found or read ends the
// runs there.
void openstream(ntfsvolume& v, uint64_t number, const attributemap& map, stream& out) {
  std::optional<attribute> data = map.find(typecode::data, u"");
  if (data && !data->nonresident) {
    out.resident = true;
    out.value = data->value;
    return;
  }
  std::optional<attribute> list = map.find(typecode::attributelist);
  if (data && data->firstvcn == 0) {
    if (!mft::dataruns(*data, out.runs)) return;
    out.datasize = data->datasize;
    out.initialized = data->initializedsize;
    // The base record's extent may cover the whole stream; otherwise the list names the rest.
    if (!list || bytesof(out.runs.endvcn(), v.clustersize()) >= out.datasize) return;
  }
  if (!list) return;
  std::vector<uint8_t> buffer(v.recordsize());
  walklist(v, *list, [&](const listentry& e) {
    if (e.type != typecode::data || !e.name.empty()) return true;
    if (e.firstvcn != out.runs.endvcn() || e.recordnumber() == number) return true;
    recordheader h;
    if (!readrecord(v, e.recordnumber(), buffer) || !mft::header(buffer, h)) return false;
    if (number != unknownnumber && mft::recordnumber(h.basereference) != number) return false;
    for (const attribute& a : attributes::get(buffer)) {
      if (a.type != typecode::data || a.named() || a.firstvcn != e.firstvcn) continue;
      if (!a.nonresident) {
        if (out.runs.empty() && e.firstvcn == 0) {
          out.held.assign(a.value.begin(), a.value.end());
          out.value = out.held;
          out.resident = true;
        }
        return false;
      }
      if (a.firstvcn == 0) {
        out.datasize = a.datasize;
        out.initialized = a.initializedsize;
      }
      return mft::appendruns(a, out.runs);
    }
    return false;
  });
}

bool appendsink(void* context, const uint8_t* bytes, uint32_t count) {
  auto* v = static_cast<std::vector<uint8_t>*>(context);
  v->insert(v->end(), bytes, bytes + count);
  return true;
}

uint64_t ownnumber(std::span<const uint8_t> record) {
  recordheader h;
  return mft::header(record, h) && h.hasnumber ? h.number : unknownnumber;
}

}  // namespace

bool readlist(ntfsvolume& v, const attribute& list, std::vector<uint8_t>& storage,
              std::span<const uint8_t>& out) {
  if (!list.nonresident) {
    out = list.value;
    return true;
  }
  runmap runs;
  if (list.firstvcn != 0 || list.datasize > listmax || !mft::dataruns(list, runs)) return false;
  storage.clear();
  storage.reserve(list.datasize);
  deliverruns(v, runs, list.datasize, list.initializedsize, appendsink, &storage);
  out = storage;
  return !storage.empty();
}

bool mft::filenames(ntfsvolume& v, uint64_t number, const attributemap& map, namelist& out) {
  recordparts parts;
  return filenames(v, number, map, out, parts);
}

bool mft::filenames(ntfsvolume& v, uint64_t number, const attributemap& map, namelist& out,
                    recordparts& parts) {
  out.names.clear();
  parts = {};
  for (const attribute& a : map) {
    filename f;
    if (a.type == typecode::filename) {
      if (!a.nonresident && names::decode(a.value, f)) out.names.push_back(f);
    } else if (a.type == typecode::data) {
      if (!parts.data && !a.named()) parts.data = a;
    } else if (a.type == typecode::attributelist) {
      if (!parts.list) parts.list = a;
    }
  }
  if (!out.names.empty() || !parts.list) return !out.names.empty();
  const std::optional<attribute>& list = parts.list;

  // Every name lives in extension records: read each named record once, keep them all (the
  // names point into them) and take the listed $FILE_NAME attributes in list order.
  struct wanted {
    uint64_t record;
    uint16_t id;
  };
  std::vector<wanted> want;
  std::vector<uint64_t> records;
  walklist(v, *list, [&](const listentry& e) {
    if (e.type != typecode::filename) return true;
    if (e.recordnumber() != number &&
        std::find(records.begin(), records.end(), e.recordnumber()) == records.end())
      records.push_back(e.recordnumber());
    want.push_back({e.recordnumber(), e.id});
    return want.size() < listedmax;
  });
  const size_t rs = v.recordsize();
  out.arena.assign(records.size() * rs, 0);
  std::vector<attributemap> maps(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    std::span<uint8_t> buffer(out.arena.data() + i * rs, rs);
    recordheader h;
    if (!readrecord(v, records[i], buffer) || !mft::header(buffer, h)) continue;
    if (number != unknownnumber && mft::recordnumber(h.basereference) != number) continue;
    maps[i] = attributes::get(buffer);
  }
  for (const wanted& w : want) {
    const attributemap* m = &map;
    if (w.record != number)
      m = &maps[std::find(records.begin(), records.end(), w.record) - records.begin()];
    for (const attribute& a : *m) {
      filename f;
      if (a.type == typecode::filename && a.id == w.id) {
        if (!a.nonresident && names::decode(a.value, f)) out.names.push_back(f);
        break;
      }
    }
  }
  return !out.names.empty();
}

uint64_t mft::filesize(ntfsvolume& v, uint64_t number, const attributemap& map,
                       std::span<const filename> names) {
  recordparts parts;
  parts.data = map.find(typecode::data, u"");
  parts.list = map.find(typecode::attributelist);
  return filesize(v, number, parts, names);
}

uint64_t mft::filesize(ntfsvolume& v, uint64_t number, const recordparts& parts,
                       std::span<const filename> names) {
  for (const filename& f : names)
    if (f.datasize) return f.datasize;
  uint64_t size = 0;
  if (parts.data) size = parts.data->nonresident ? parts.data->datasize : parts.data->value.size();
  const std::optional<attribute>& list = parts.list;
  if (size || !list) return size;
  std::vector<uint8_t> buffer(v.recordsize());
  walklist(v, *list, [&](const listentry& e) {
    if (e.type != typecode::data || !e.name.empty() || e.recordnumber() == number) return true;
    if (!readrecord(v, e.recordnumber(), buffer)) return true;
    for (const attribute& a : attributes::get(buffer)) {
      if (a.type != typecode::data || a.named()) continue;
      if (!a.nonresident) {
        size += a.value.size();
      } else {
        if (size == 0) size = a.datasize;
        break;
      }
    }
    return size == 0;
  });
  return size;
}

bool mft::readcontent(ntfsvolume& v, uint64_t number, std::span<const uint8_t> record,
                      const attributemap& map, chunksink sink, void* context) {
  if (!sink && !v.contentmatcher()) return true;
  stream s;
  // An extension record stands for its base record's stream.
  std::vector<uint8_t> base;
  attributemap basemap;
  const attributemap* use = &map;
  recordheader h;
  if (!map.find(typecode::data) && !map.find(typecode::attributelist) && mft::header(record, h) &&
      !h.isbase()) {
    base.resize(v.recordsize());
    if (readrecord(v, mft::recordnumber(h.basereference), base)) {
      basemap = attributes::get(base);
      use = &basemap;
      number = mft::recordnumber(h.basereference);
    }
  }
  openstream(v, number, *use, s);
  return deliver(v, s, sink, context);
}

bool readcontent(ntfsvolume& v, std::span<const uint8_t> record, const attributemap& map,
                 chunksink sink, void* context) {
  return mft::readcontent(v, ownnumber(record), record, map, sink, context);
}

bool mft::parseContent(ntfsvolume& v, const attribute& data, chunksink sink, void* context) {
  if (!sink && !v.contentmatcher()) return true;
  stream s;
  if (!data.nonresident) {
    if (data.named()) return false;
    s.resident = true;
    s.value = data.value;
  } else if (mft::dataruns(data, s.runs)) {
    s.datasize = data.datasize;
    s.initialized = data.initializedsize;
  }
  return deliver(v, s, sink, context);
}

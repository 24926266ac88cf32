// An NTFS volume in memory for the record, path, content and enumeration tests: a reader over
// a byte image whose bytes past the stored part follow a pattern (so a volume may be far larger
// than memory), reads that can be made to fail, and a builder that lays out an $MFT with the
// root directory and lets a test place records by number. An enumeration of one through the
// search's test and emitters is in engine/search/memsearch_test.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/fixture_test.h"
#include "engine/ntfs/volume.h"

namespace ntfs {

namespace memvol {

using fixture::bytes;

// The byte at volume offset o outside the stored image.
inline uint8_t patternbyte(uint64_t o) {
  uint64_t w = (o / 8 + 1) * 0x9E3779B97F4A7C15ull;
  return uint8_t(w >> (8 * (o % 8)));
}

class memreader final : public ntfs::reader {
 public:
  memreader(size_t stored, uint64_t size) : image(stored), size_(size) {}

  uint32_t read(void* buffer, uint32_t length, uint64_t offset) override {
    reads.fetch_add(1);
    if (!buffer || length == 0 || offset >= size_) return 0;
    if (offset < failto && offset + length > failfrom) return 0;
    uint64_t n = std::min<uint64_t>(length, size_ - offset);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t o = offset + i;
      if (o < image.size()) {
        uint64_t k = std::min<uint64_t>(n - i, image.size() - o);
        std::memcpy(out + i, image.data() + o, k);
        i += k - 1;
      } else {
        out[i] = patternbyte(o);
      }
    }
    return uint32_t(n);
  }
  // Refused, as by a reader the pool does not serve: the enumeration reads on its own thread.
  status readasync(void*, uint32_t, runtime::threadpool::completioncontext*) override {
    asyncs.fetch_add(1);
    return {statuscode::failed, "not served by the pool"};
  }
  uint64_t size() const override { return size_; }

  std::vector<uint8_t> image;
  std::atomic<int> reads{0};
  std::atomic<int> asyncs{0};
  uint64_t failfrom = ~uint64_t{0};  // reads touching [failfrom, failto) fail
  uint64_t failto = ~uint64_t{0};

 private:
  uint64_t size_;
};

// One run of a run list to encode: length clusters at a delta from the previous LCN, or a hole.
struct runspec {
  uint64_t length;
  int64_t delta = 0;
  bool sparse = false;
};

inline unsigned widthof(uint64_t v) {
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}
inline unsigned swidthof(int64_t v) {
  for (unsigned n = 1; n < 8; ++n) {
    int64_t lo = -(int64_t{1} << (8 * n - 1)), hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (v >= lo && v <= hi) return n;
  }
  return 8;
}

inline bytes encode(const std::vector<runspec>& runs) {
  bytes b;
  for (const runspec& r : runs) {
    unsigned l = widthof(r.length), o = r.sparse ? 0 : swidthof(r.delta);
    b.push_back(uint8_t(l | (o << 4)));
    for (unsigned i = 0; i < l; ++i) b.push_back(uint8_t(r.length >> (8 * i)));
    for (unsigned i = 0; i < o; ++i) b.push_back(uint8_t(uint64_t(r.delta) >> (8 * i)));
  }
  b.push_back(0);
  return b;
}

inline uint64_t clustersof(const std::vector<runspec>& runs) {
  uint64_t n = 0;
  for (const runspec& r : runs) n += r.length;
  return n;
}

// A record in use (or not) with one $FILE_NAME; add attributes, then finish().
inline fixture::record named(uint64_t parent, std::u16string_view name, uint8_t space = 1,
                             bool directory = false, bool inuse = true, uint64_t datasize = 0,
                             uint64_t modified = 0, uint64_t base = 0) {
  uint16_t flags =
      uint16_t((inuse ? layout::record::inuse : 0) | (directory ? layout::record::directory : 0));
  fixture::record r(1024, flags, base);
  r.resident(typecode::filename, fixture::filenamevalue(parent, name, space, datasize, modified));
  return r;
}

// A file record in use at the root with a non-resident unnamed $DATA, with attribute flags
// (compressed, encrypted) and a compression unit of 2^unitshift clusters when given.
inline bytes datafile(std::u16string_view name, const std::vector<runspec>& runs, uint64_t datasize,
                      uint64_t initialized = ~uint64_t{0}, uint16_t flags = 0,
                      uint16_t unitshift = 0) {
  fixture::record r = named(5, name);
  uint64_t clusters = clustersof(runs);
  size_t at = r.nonresident(typecode::data, 0, clusters - 1, encode(runs), datasize);
  if (initialized != ~uint64_t{0})
    fixture::put64(r.data(), at + layout::attribute::initializedsize, initialized);
  fixture::put16(r.data(), at + layout::attribute::flags, flags);
  fixture::put16(r.data(), at + layout::attribute::compressionunit, unitshift);
  return r.finish();
}

struct shape {
  uint32_t clustersize = 4096;
  uint64_t totalclusters = 1024;
  uint64_t storedclusters = 0;  // 0: all of them
  uint64_t mftlcn = 4;
  std::vector<runspec> mft = {{16, 4}};  // the $MFT's runs (first delta from 0)
};

class memvolume {
 public:
  explicit memvolume(const shape& s = {})
      : shape_(s),
        reader(size_t((s.storedclusters ? s.storedclusters : s.totalclusters) * s.clustersize),
               s.totalclusters * s.clustersize) {
    geometry.bytespersector = 512;
    geometry.sectorspercluster = s.clustersize / 512;
    geometry.clustersize = s.clustersize;
    geometry.recordsize = 1024;
    geometry.totalclusters = s.totalclusters;
    geometry.totalsectors = s.totalclusters * geometry.sectorspercluster;
    geometry.mftlcn = s.mftlcn;
    geometry.mftoffset = s.mftlcn * s.clustersize;
    geometry.serial = 0x4E56000000000042;
    uint64_t clusters = clustersof(s.mft);
    fixture::record zero(1024, layout::record::inuse);
    zero.resident(typecode::filename, fixture::filenamevalue(5, u"$MFT", 3));
    zero.nonresident(typecode::data, 0, clusters - 1, encode(s.mft), clusters * s.clustersize);
    put(0, zero.finish());
    put(5, named(5, u".", 3, true).finish());
  }

  // Where byte at of the $MFT lies on the volume, following its runs.
  uint64_t mftbyte(uint64_t at) const {
    uint64_t vcn = at / shape_.clustersize, lcn = 0, first = 0;
    for (const runspec& r : shape_.mft) {
      lcn += r.delta;
      if (vcn < first + r.length)
        return (lcn + vcn - first) * shape_.clustersize + at % shape_.clustersize;
      first += r.length;
    }
    return ~uint64_t{0};
  }
  // The byte offset of record n.
  uint64_t recordat(uint64_t n) const { return mftbyte(n * 1024); }
  // Places a finished record as number n, with its number in its header; a cluster at a time,
  // since a record larger than a cluster may lie in two runs.
  void put(uint64_t n, bytes rec) {
    fixture::put32(rec, layout::record::number, uint32_t(n));
    const size_t piece = std::min<size_t>(rec.size(), shape_.clustersize);
    for (size_t done = 0; done < rec.size(); done += piece)
      std::copy(rec.begin() + done, rec.begin() + done + piece,
                reader.image.begin() + mftbyte(n * 1024 + done));
  }
  std::unique_ptr<ntfsvolume> open(std::u16string scope = u"C:") {
    auto v = std::make_unique<ntfsvolume>(geometry, &reader, std::move(scope));
    v->load();
    return v;
  }

  shape shape_;
  ntfsgeometry geometry;
  memreader reader;
};

}  // namespace memvol

}  // namespace ntfs

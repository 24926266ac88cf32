#include "engine/ntfs/wof.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/ntfs/bytes.h"
#include "engine/ntfs/codec.h"
#include "engine/ntfs/content.h"
#include "engine/ntfs/cursor.h"
#include "engine/ntfs/scanstate.h"
#include "engine/ntfs/volume.h"

namespace ntfs {

namespace wof {
namespace {

// Table entries read at a time: the table of a file of many gigabytes is never held whole.
constexpr uint32_t windowentries = 8192;
// Zeros handed on for a chunk that could not be had; no chunk is larger.
alignas(64) const uint8_t zeros[32768] = {};

// The offsets of a stream's chunk table, read a window at a time as the chunks go by.
class table {
 public:
  table(input& in, uint64_t entries, uint32_t width) : in_(in), entries_(entries), width_(width) {}
  // Entry i (< entries); false when its window cannot be read.
  bool at(uint64_t i, uint64_t& out) {
    if (i < first_ || i >= first_ + count_) {
      const uint32_t n = uint32_t(std::min<uint64_t>(windowentries, entries_ - i));
      bytes_.resize(size_t(n) * width_);
      if (!in_.read(i * width_, bytes_.data(), uint32_t(bytes_.size()))) return false;
      first_ = i;
      count_ = n;
    }
    const uint8_t* p = bytes_.data() + (i - first_) * width_;
    out = width_ == 4 ? le::load<uint32_t>(p) : le::load<uint64_t>(p);
    return true;
  }

 private:
  input& in_;
  uint64_t entries_;
  uint32_t width_;
  std::vector<uint8_t> bytes_;
  uint64_t first_ = 0;
  uint32_t count_ = 0;
};

// The decompressor of a known format (0-3), made once per thread: a search through a system
// folder meets thousands of these files, and LZX's tables are not small.
codec::decompressor* decompressorfor(uint32_t format) {
  thread_local std::unique_ptr<codec::decompressor> kept[4];
  std::unique_ptr<codec::decompressor>& d = kept[format];
  if (!d)
    d = codec::decompressor::make(format == 1 ? codec::kind::lzx : codec::kind::xpress,
                                  chunksize(format));
  return d.get();
}

bool deliverzeros(uint64_t n, sink out, void* context) {
  while (n > 0) {
    const uint32_t k = uint32_t(std::min<uint64_t>(n, sizeof zeros));
    if (!out(context, zeros, k)) return false;
    n -= k;
  }
  return true;
}

}  // namespace

std::optional<point> parse(std::span<const uint8_t> value) {
  // tag, data length, reserved; WOF_EXTERNAL_INFO; the file provider's version and format
  if (value.size() < 24 || le::load<uint32_t>(value.data()) != reparsetag) return std::nullopt;
  if (le::load<uint16_t>(value.data() + 4) < 16) return std::nullopt;
  point p;
  p.provider = le::load<uint32_t>(value.data() + 12);
  p.format = le::load<uint32_t>(value.data() + 20);
  return p;
}

uint32_t chunksize(uint32_t format) {
  switch (format) {
    case 0:
      return 4096;
    case 1:
      return 32768;
    case 2:
      return 8192;
    case 3:
      return 16384;
    default:
      return 0;
  }
}

std::string formatname(uint32_t format) {
  switch (format) {
    case 0:
      return "XPRESS4K";
    case 1:
      return "LZX";
    case 2:
      return "XPRESS8K";
    case 3:
      return "XPRESS16K";
    default:
      return "format " + std::to_string(format);
  }
}

bool decode(const point& p, uint64_t size, input& in, sink out, void* context) {
  if (size == 0) return true;
  if (p.provider != fileprovider) {
    in.failed(size, p.provider == 1
                        ? std::string("the data of a WOF file lies in a WIM file, "
                                      "outside the volume")
                        : "WOF provider " + std::to_string(p.provider) + " is not supported");
    return true;
  }
  const uint32_t chunk = chunksize(p.format);
  if (chunk == 0) {
    in.failed(size, "WOF compression format " + std::to_string(p.format) + " is not supported");
    return true;
  }
  const std::string name = formatname(p.format);
  const uint64_t chunks = size / chunk + (size % chunk != 0);
  const uint32_t width = size > UINT32_MAX ? 8 : 4;
  const uint64_t streamsize = in.size();
  if (chunks - 1 > streamsize / width) {
    in.failed(size, "the WOF " + name + " stream is too small for its table of " +
                        std::to_string(chunks - 1) + " chunk offsets");
    return true;
  }
  const uint64_t tablesize = (chunks - 1) * width;
  const uint64_t data = streamsize - tablesize;  // the bytes of the chunks
  codec::decompressor* d = decompressorfor(p.format);
  std::unique_ptr<uint8_t, ntfs::freer> buffers(
      static_cast<uint8_t*>(std::malloc(2 * size_t(chunk))));
  if (!d || !buffers) {
    in.failed(size, "no memory to decode a WOF " + name + " file");
    return true;
  }
  uint8_t* packed = buffers.get();
  uint8_t* plain = packed + chunk;
  table offsets(in, chunks - 1, width);
  uint64_t start = 0;
  for (uint64_t i = 0; i < chunks; ++i) {
    if (in.cancelled()) return false;
    const uint64_t at = i * chunk;
    const uint32_t length = uint32_t(std::min<uint64_t>(chunk, size - at));
    uint64_t end = data;
    if (i + 1 < chunks && !offsets.at(i, end)) {
      in.failed(size - at, "the WOF " + name + " chunk table cannot be read");
      return true;
    }
    // An empty chunk is never written: a table of zeros (a hole) is not one to follow.
    if (end <= start || end > data || end - start > length) {
      in.failed(size - at, "the WOF " + name +
                               " chunk table is inconsistent at the chunk at offset " +
                               std::to_string(at));
      return true;
    }
    const uint32_t stored = uint32_t(end - start);
    const uint8_t* piece = nullptr;
    if (!in.read(tablesize + start, packed, stored)) {
      in.failed(length,
                "a WOF " + name + " chunk at offset " + std::to_string(at) + " cannot be read");
    } else if (stored == length) {
      piece = packed;
    } else if (d->decompress({packed, stored}, {plain, length})) {
      piece = plain;
    } else {
      in.failed(length,
                "a WOF " + name + " chunk at offset " + std::to_string(at) + " does not decode");
    }
    if (piece ? !out(context, piece, length) : !deliverzeros(length, out, context)) return false;
    start = end;
  }
  return true;
}

namespace {

// A $DATA stream of the volume read at any offset, a run at a time.
class streaminput : public input {
 public:
  streaminput(ntfsvolume& v, ntfs::scanstate& state, const ntfs::datastream& s)
      : v_(v), state_(state), s_(s) {
    if (!s.resident) {
      const uint64_t cs = v.clustersize();
      const uint64_t distinct = ntfs::distinctend(s.runs);
      // Clusters an earlier run mapped are not read again; past the runs nothing is read.
      mapped_ = ntfs::bytesof(distinct, cs);
    }
  }
  uint64_t size() const override { return s_.resident ? s_.value.size() : s_.datasize; }
  void failed(uint64_t bytes, std::string_view reason) override { state_.failed(bytes, reason); }
  bool cancelled() const override { return state_.cancelled(); }

  bool read(uint64_t offset, uint8_t* out, uint32_t n) override {
    if (offset > size() || n > size() - offset) return false;
    if (s_.resident) {
      std::memcpy(out, s_.value.data() + offset, n);
      return true;
    }
    const uint32_t cs = v_.clustersize();
    while (n > 0) {
      if (offset >= mapped_) return false;
      if (offset >= s_.initialized) {
        std::memset(out, 0, n);
        return true;
      }
      const uint64_t vcn = offset / cs;
      auto runs = s_.runs.runs();
      auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                                 [](uint64_t x, const ntfs::run& r) { return x < r.vcn; });
      if (it == runs.begin()) return false;
      const ntfs::run& r = *--it;
      if (vcn >= r.vcn + r.length) return false;
      const uint64_t last = r.vcn + r.length;
      const uint64_t runend = std::min(mapped_, ntfs::bytesof(last, cs));
      const uint32_t k =
          uint32_t(std::min<uint64_t>({n, runend - offset, s_.initialized - offset}));
      if (r.sparse()) {
        std::memset(out, 0, k);
      } else {
        // Whole clusters into a buffer of its own: the source reads them as the runs do.
        const uint64_t lcn = r.lcn + (vcn - r.vcn);
        const uint32_t skip = uint32_t(offset % cs);
        const uint64_t clusters = (uint64_t(skip) + k + cs - 1) / cs;
        const uint64_t total = v_.geometry().totalclusters;
        if (lcn >= total || clusters > total - lcn) return false;
        const size_t need = size_t(clusters * cs + 4095) & ~size_t{4095};
        if (need > buffersize_) {
          buffer_.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, need)));
          buffersize_ = buffer_ ? need : 0;
          if (!buffer_) return false;
        }
        const uint32_t want = uint32_t(clusters * cs);
        if (v_.source().read(buffer_.get(), want, lcn * cs) < skip + k) return false;
        std::memcpy(out, buffer_.get() + skip, k);
      }
      out += k;
      offset += k;
      n -= k;
    }
    return true;
  }

 private:
  ntfsvolume& v_;
  ntfs::scanstate& state_;
  const ntfs::datastream& s_;
  uint64_t mapped_ = 0;
  std::unique_ptr<uint8_t, ntfs::freer> buffer_;
  size_t buffersize_ = 0;
};

}  // namespace

bool deliver(ntfsvolume& v, ntfs::scanstate& state, const point& p, uint64_t size,
             const ntfs::datastream* stream, sink out, void* context) {
  if (size == 0) return true;
  ntfs::datastream none;
  none.resident = true;
  if (!stream && p.provider == fileprovider && chunksize(p.format) != 0) {
    state.failed(size, "a WOF " + formatname(p.format) + " file has no WofCompressedData stream");
    return true;
  }
  // Without a stream the point alone says why there is nothing to decode.
  streaminput in(v, state, stream ? *stream : none);
  return decode(p, size, in, out, context);
}

}  // namespace wof

}  // namespace ntfs

// LZNT1: ntfs::lznt1::decompress on arbitrary stored bytes, as a hostile compression unit gives
// them, and on what a plain compressor written from the format makes of arbitrary text.
//
// Stored bytes: the output buffer is exactly the limit, so a write past it is caught; a failure
// produces nothing; and a unit decodes the same whatever the room, fitting the smaller limit
// exactly when its output does. Text: compressed chunk by chunk (back-references of every
// position's split between distance and length, runs that overlap, stored chunks where
// compression does not pay), it decompresses to itself.
//
// Input: u8 mode, then the bytes. limit = 512 << (mode % 8) (a unit of two 512-byte clusters
// up to 16 clusters of 4 KiB); mode bit 7 takes the bytes as text.
#include <algorithm>
#include <vector>

#include "engine/ntfs/lznt1.h"
#include "tests/fuzz/check.h"

namespace {

using bytes = std::vector<uint8_t>;

void put16(bytes& b, unsigned v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// One chunk: a compressed one, or the bytes as they are when that is no smaller.
void compresschunk(const uint8_t* p, size_t n, bytes& out) {
  bytes data;
  // Where a 3-byte string was seen last, by a hash of it (a collision only costs a match).
  std::vector<int32_t> last(4096, -1);
  auto hash = [p](size_t at) {
    return (uint32_t(p[at] | p[at + 1] << 8 | p[at + 2] << 16) * 2654435761u) >> 20;
  };
  size_t o = 0, flagat = 0;
  int items = 8;
  while (o < n) {
    if (items == 8) {
      flagat = data.size();
      data.push_back(0);
      items = 0;
    }
    unsigned lengthbits = 12;
    for (size_t q = o == 0 ? 0 : o - 1; q >= 0x10; q >>= 1) --lengthbits;
    const size_t maxlength = std::min<size_t>((size_t{1} << lengthbits) + 2, n - o);
    const size_t maxdistance = std::min<size_t>(size_t{1} << (16 - lengthbits), o);
    size_t best = 0, bestdistance = 0;
    auto tryat = [&](size_t from) {
      const size_t d = o - from;
      if (from >= o || d > maxdistance) return;
      size_t l = 0;
      while (l < maxlength && p[from + l] == p[o + l]) ++l;  // may overlap o: a run
      if (l > best) best = l, bestdistance = d;
    };
    for (size_t d = 1; d <= 16 && d <= o; ++d) tryat(o - d);
    if (n - o >= 3 && last[hash(o)] >= 0) tryat(size_t(last[hash(o)]));
    if (best >= 3) {
      data[flagat] |= uint8_t(1 << items);
      put16(data, unsigned((bestdistance - 1) << lengthbits | (best - 3)));
    } else {
      best = 1;
      data.push_back(p[o]);
    }
    for (size_t k = 0; k < best; ++k)
      if (n - (o + k) >= 3) last[hash(o + k)] = int32_t(o + k);
    o += best;
    ++items;
  }
  if (data.size() < n) {
    put16(out, unsigned(0xB000 | (data.size() - 1)));
    out.insert(out.end(), data.begin(), data.end());
  } else {
    put16(out, unsigned(0x3000 | (n - 1)));
    out.insert(out.end(), p, p + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const size_t limit = size_t{512} << (mode % 8);

  if (mode & 0x80) {
    const bytes text(data + 1, data + std::min(size, limit + 1));
    bytes packed;
    for (size_t at = 0; at < text.size(); at += ntfs::lznt1::chunksize)
      compresschunk(text.data() + at, std::min(ntfs::lznt1::chunksize, text.size() - at), packed);
    packed.resize(packed.size() + 64, 0);  // the zeros after the last chunk
    bytes out(limit);
    size_t produced = 0;
    FUZZCHECK(ntfs::lznt1::decompress(packed, out, produced));
    FUZZCHECK(produced == text.size());
    FUZZCHECK(std::equal(text.begin(), text.end(), out.begin()));
    return 0;
  }

  // the stored bytes in a block of their own size, so a read past them is caught
  const bytes in(data + 1, data + size);
  bytes out(limit);
  size_t produced = 1;
  const bool ok = ntfs::lznt1::decompress(in, out, produced);
  FUZZCHECK(produced <= limit);
  FUZZCHECK(ok || produced == 0);

  const size_t wide = 2 * limit;
  bytes more(wide);
  size_t got = 1;
  const bool fits = ntfs::lznt1::decompress(in, more, got);
  FUZZCHECK(got <= wide);
  FUZZCHECK(ok == (fits && got <= limit));
  if (ok)
    FUZZCHECK(got == produced && std::equal(out.begin(), out.begin() + long(got), more.begin()));
  return 0;
}

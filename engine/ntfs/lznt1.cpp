#include "engine/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace ntfs {

namespace lznt1 {
namespace {

constexpr uint16_t compressedflag = 0x8000;
constexpr uint16_t lengthmask = 0x0FFF;

// Decodes one compressed chunk's data into out (its 4 KiB, or less where the unit ends): a flag
// byte, then up to eight items, each a literal byte (flag bit 0) or a 16-bit back-reference
// (bit 1). A back-reference's split between distance and length moves with the position in the
// chunk: the further in, the more bits for the distance. The bytes written, or -1.
ptrdiff_t chunk(std::span<const uint8_t> data, std::span<uint8_t> out) {
  size_t i = 0, o = 0;
  while (i < data.size()) {
    uint8_t flags = data[i++];
    for (int bit = 0; bit < 8 && i < data.size(); ++bit, flags >>= 1) {
      if (!(flags & 1)) {
        if (o >= out.size()) return -1;
        out[o++] = data[i++];
        continue;
      }
      if (data.size() - i < 2) return -1;
      const uint16_t item = uint16_t(data[i] | data[i + 1] << 8);
      i += 2;
      if (o == 0) return -1;  // nothing to refer back to
      unsigned lengthbits = 12;
      for (size_t p = o - 1; p >= 0x10; p >>= 1) --lengthbits;
      const size_t distance = (item >> lengthbits) + 1;
      const size_t length = (item & ((1u << lengthbits) - 1)) + 3;
      if (distance > o) return -1;
      if (length > out.size() - o) return -1;
      // Byte by byte: source and destination overlap when the distance is shorter than the
      // length (a run of repeats).
      for (size_t k = 0; k < length; ++k, ++o) out[o] = out[o - distance];
    }
  }
  return ptrdiff_t(o);
}

}  // namespace

bool decompress(std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
  produced = 0;
  size_t at = 0, o = 0, chunkstart = 0;
  bool first = true;
  while (in.size() - at >= 2) {
    const uint16_t header = uint16_t(in[at] | in[at + 1] << 8);
    if (header == 0) break;
    const size_t stored = (header & lengthmask) + 1u;
    at += 2;
    if (stored > in.size() - at) return false;
    const std::span<const uint8_t> data = in.subspan(at, stored);
    at += stored;
    if (!first) {
      // The chunk before keeps its whole 4 KiB: zeros after its data.
      const size_t next = chunkstart + chunksize;
      if (next > out.size()) return false;
      std::memset(out.data() + o, 0, next - o);
      o = next;
    }
    first = false;
    chunkstart = o;
    const std::span<uint8_t> room = out.subspan(o, std::min(chunksize, out.size() - o));
    if (!(header & compressedflag)) {
      if (data.size() > room.size()) return false;
      std::memcpy(room.data(), data.data(), data.size());
      o += data.size();
      continue;
    }
    const ptrdiff_t n = chunk(data, room);
    if (n < 0) return false;
    o += size_t(n);
  }
  produced = o;
  return true;
}

}  // namespace lznt1

}  // namespace ntfs

// zlib streams as an E01 image's chunks hold them: ntfs::zlib::decoder::decode on arbitrary bytes,
// and on a stream of stored blocks made here from arbitrary text.
//
// Arbitrary bytes: the output buffer is exactly the limit, so a write past it is caught; a
// stream decodes the same on a second call (the decoder keeps no state between calls). Text:
// it decodes to itself, and not at all with its Adler-32 changed or one byte short of room.
//
// Input: u8 mode, then the bytes. limit = 512 << (mode % 8) (up to 64 KiB, two 32 KiB chunks);
// mode bit 7 takes the bytes as text.
#include <algorithm>
#include <vector>

#include "engine/ntfs/zlib.h"
#include "tests/fuzz/check.h"

namespace {

using bytes = std::vector<uint8_t>;

// RFC 1950 around stored deflate blocks (RFC 1951, type 00) of at most 65,535 bytes.
bytes stored(const bytes& text) {
  bytes z = {0x78, 0x01};
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, text.size() - at);
    z.push_back(at + n == text.size() ? 1 : 0);
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), text.begin() + long(at), text.begin() + long(at + n));
    at += n;
  } while (at < text.size());
  const uint32_t sum = ntfs::zlib::adler32(text);
  for (int shift = 24; shift >= 0; shift -= 8) z.push_back(uint8_t(sum >> shift));
  return z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const size_t limit = size_t{512} << (mode % 8);
  static ntfs::zlib::decoder decoder;
  FUZZCHECK(decoder.valid());

  if (mode & 0x80) {
    const bytes text(data + 1, data + std::min(size, limit + 1));
    bytes z = stored(text);
    bytes out(text.size());
    FUZZCHECK(decoder.decode(z, out));
    FUZZCHECK(out == text);
    if (!text.empty()) {
      bytes less(text.size() - 1);
      FUZZCHECK(!decoder.decode(z, less));
    }
    z.back() ^= 1;
    FUZZCHECK(!decoder.decode(z, out));
    return 0;
  }

  const bytes in(data + 1, data + size);
  bytes out(limit), again(limit);
  const bool ok = decoder.decode(in, out);
  FUZZCHECK(ok == decoder.decode(in, again));
  if (ok) FUZZCHECK(out == again);
  return 0;
}

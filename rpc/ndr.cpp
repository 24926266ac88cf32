/*
 * Encodes and decodes the variable-length parts of an NDR message. The writer appends to one
 * growing buffer: an array's counts go through u32, which pads to 4 bytes, and its contents follow
 * unpadded. The reader walks the same layout, moving past contents only once their counts are
 * checked; a failed check clears its ok flag, so later reads fail too. Fields carry no tags, so
 * both sides must take them in the same order.
 */
#include "rpc/ndr.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ndr {

void writer::enlarge(size_t n) {
  // Needing 100 more bytes with 200 of 256 used gives 512; the middle term covers a request larger
  // than doubling would hold.
  buf_.resize(std::max({buf_.size() * 2, used_ + n, size_t{256}}));
}

void writer::put(const void* p, size_t n) {
  // An empty span may have a null pointer, which memcpy must not be given.
  if (n) memcpy(grow(n), p, n);
}

void writer::string(std::u16string_view s) {
  // The count includes the terminator: "ab" is sent as 3, 0, 3 and then six bytes.
  uint32_t count = uint32_t(s.size() + 1);
  u32(count);
  u32(0);
  u32(count);
  uint8_t* out = grow(size_t(count) * 2);
  if constexpr (std::endian::native == std::endian::little) {
    if (!s.empty()) memcpy(out, s.data(), s.size() * 2);
    out += s.size() * 2;
  } else {
    for (char16_t c : s) {
      *out++ = uint8_t(c);
      *out++ = uint8_t(c >> 8);
    }
  }
  out[0] = out[1] = 0;
}

void writer::uniquestring(const std::optional<std::u16string>& s) {
  if (!s) {
    u32(0);
    return;
  }
  u32(nextreferent_);
  nextreferent_ += 4;
  string(*s);
}

void writer::conformant(std::span<const uint8_t> bytes) {
  u32(uint32_t(bytes.size()));
  put(bytes.data(), bytes.size());
}

void writer::conformantvarying(uint32_t size, std::span<const uint8_t> bytes) {
  u32(size);
  u32(0);
  u32(uint32_t(bytes.size()));
  put(bytes.data(), bytes.size());
}

bool reader::align(size_t n) {
  size_t to = (pos_ + n - 1) / n * n;
  if (to > data_.size()) return fail();
  pos_ = to;
  return true;
}

bool reader::take(void* p, size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap.
  if (!ok_ || data_.size() - pos_ < n) return fail();
  memcpy(p, data_.data() + pos_, n);
  pos_ += n;
  return true;
}

bool reader::small(int8_t& v) {
  return take(&v, 1);
}

bool reader::string(std::u16string& out, uint32_t maxunits) {
  uint32_t max, offset, actual;
  if (!u32(max) || !u32(offset) || !u32(actual)) return false;
  if (offset != 0 || actual == 0 || actual > max || max > maxunits) return fail();
  // Halving what is left, rather than doubling actual, keeps the comparison from overflowing.
  if ((data_.size() - pos_) / 2 < actual) return fail();
  const uint8_t* p = data_.data() + pos_;
  if (p[2 * (actual - 1)] != 0 || p[2 * (actual - 1) + 1] != 0) return fail();
  out.resize(actual - 1);
  if constexpr (std::endian::native == std::endian::little) {
    if (actual > 1) memcpy(out.data(), p, size_t(actual - 1) * 2);
  } else {
    for (uint32_t i = 0; i + 1 < actual; ++i) out[i] = char16_t(p[2 * i] | (p[2 * i + 1] << 8));
  }
  pos_ += size_t(actual) * 2;
  return true;
}

bool reader::uniquestring(std::optional<std::u16string>& out, uint32_t maxunits) {
  uint32_t referent;
  if (!u32(referent)) return false;
  if (referent == 0) {
    out.reset();
    return true;
  }
  out.emplace();
  return string(*out, maxunits);
}

bool reader::conformant(std::span<const uint8_t>& out, uint32_t maxbytes) {
  uint32_t count;
  if (!u32(count)) return false;
  if (count > maxbytes || data_.size() - pos_ < count) return fail();
  // No bytes are copied, so the view lasts only as long as the body's storage.
  out = data_.subspan(pos_, count);
  pos_ += count;
  return true;
}

bool reader::conformantvarying(uint32_t& size, std::span<const uint8_t>& out, uint32_t maxbytes) {
  uint32_t offset, actual;
  if (!u32(size) || !u32(offset) || !u32(actual)) return false;
  if (offset != 0 || actual > size || size > maxbytes || data_.size() - pos_ < actual)
    return fail();
  out = data_.subspan(pos_, actual);
  pos_ += actual;
  return true;
}

}  // namespace ndr

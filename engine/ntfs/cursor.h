// Bounded little-endian decoding of bytes read from a volume.
//
// A cursor walks forward through one span and knows its limit: every read returns false, and
// leaves the cursor where it was, when the bytes run out. Sub-cursors and slices are limited to
// their field, so a length taken from disk can never carry a read past the field that holds it.
// All of it is inline: it runs for every field of every record of an MFT.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace ntfs {

namespace le {

template <typename T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 2) v = T(__builtin_bswap16(uint16_t(v)));
    if constexpr (sizeof(T) == 4) v = T(__builtin_bswap32(uint32_t(v)));
    if constexpr (sizeof(T) == 8) v = T(__builtin_bswap64(uint64_t(v)));
  }
  return v;
}

template <typename T>
inline void store(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 2) v = T(__builtin_bswap16(uint16_t(v)));
    if constexpr (sizeof(T) == 4) v = T(__builtin_bswap32(uint32_t(v)));
    if constexpr (sizeof(T) == 8) v = T(__builtin_bswap64(uint64_t(v)));
  }
  std::memcpy(p, &v, sizeof v);
}

// The n bytes at offset of s, or false when they do not all lie inside s (overflow-safe).
inline bool slice(std::span<const uint8_t> s, size_t offset, size_t n,
                  std::span<const uint8_t>& out) {
  if (offset > s.size() || n > s.size() - offset) return false;
  out = s.subspan(offset, n);
  return true;
}

// Fixed-width value at offset of s; false when it does not lie inside s.
template <typename T>
inline bool at(std::span<const uint8_t> s, size_t offset, T& out) {
  if (offset > s.size() || sizeof(T) > s.size() - offset) return false;
  out = load<T>(s.data() + offset);
  return true;
}

}  // namespace le

class cursor {
 public:
  cursor() = default;
  explicit cursor(std::span<const uint8_t> bytes)
      : begin_(bytes.data()), p_(bytes.data()), limit_(bytes.data() + bytes.size()) {}

  size_t remaining() const { return size_t(limit_ - p_); }
  bool empty() const { return p_ == limit_; }
  // Bytes consumed since the start.
  size_t offset() const { return size_t(p_ - begin_); }
  std::span<const uint8_t> rest() const { return {p_, remaining()}; }

  // Moves to offset from the start; false (and no move) when that lies beyond the limit.
  bool seek(size_t offset) {
    if (offset > size_t(limit_ - begin_)) return false;
    p_ = begin_ + offset;
    return true;
  }
  bool skip(size_t n) {
    if (n > remaining()) return false;
    p_ += n;
    return true;
  }

  bool u8(uint8_t& v) { return fixed(v); }
  bool u16(uint16_t& v) { return fixed(v); }
  bool u32(uint32_t& v) { return fixed(v); }
  bool u64(uint64_t& v) { return fixed(v); }

  // Unsigned little-endian integer of width 0..8 bytes (0 reads as 0).
  bool uvar(unsigned width, uint64_t& v) {
    if (width > 8 || width > remaining()) return false;
    uint64_t x = 0;
    for (unsigned i = 0; i < width; ++i) x |= uint64_t(p_[i]) << (8 * i);
    p_ += width;
    v = x;
    return true;
  }
  // Signed little-endian integer of width 0..8 bytes, sign-extended from the top bit of its last
  // byte (0 reads as 0).
  bool svar(unsigned width, int64_t& v) {
    uint64_t x;
    if (!uvar(width, x)) return false;
    if (width > 0 && width < 8 && (x >> (8 * width - 1)) & 1) x |= ~uint64_t{0} << (8 * width);
    v = int64_t(x);
    return true;
  }

  // The next n bytes, as a span or as a cursor limited to them; the cursor moves past them.
  bool bytes(size_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) return false;
    out = {p_, n};
    p_ += n;
    return true;
  }
  bool sub(size_t n, cursor& out) {
    std::span<const uint8_t> s;
    if (!bytes(n, s)) return false;
    out = cursor(s);
    return true;
  }

 private:
  template <typename T>
  bool fixed(T& v) {
    if (sizeof(T) > remaining()) return false;
    v = le::load<T>(p_);
    p_ += sizeof(T);
    return true;
  }

  const uint8_t* begin_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* limit_ = nullptr;
};

// UTF-16LE text stored in a record. It is copied unit by unit because on disk it need not be
// aligned for char16_t.
namespace utf16 {

inline size_t units(std::span<const uint8_t> le) {
  return le.size() / 2;
}
inline char16_t unit(std::span<const uint8_t> le, size_t i) {
  return char16_t(le[2 * i] | (le[2 * i + 1] << 8));
}
// Copies units(le) units to out, which must have room for them.
inline void copy(std::span<const uint8_t> le, char16_t* out) {
  size_t n = units(le);
  if constexpr (std::endian::native == std::endian::little) {
    if (n) std::memcpy(out, le.data(), 2 * n);
  } else {
    for (size_t i = 0; i < n; ++i) out[i] = unit(le, i);
  }
}
inline std::u16string text(std::span<const uint8_t> le) {
  std::u16string s(units(le), u'\0');
  copy(le, s.data());
  return s;
}
inline bool equals(std::span<const uint8_t> le, std::u16string_view s) {
  if (units(le) != s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (unit(le, i) != s[i]) return false;
  return true;
}

}  // namespace utf16

}  // namespace ntfs

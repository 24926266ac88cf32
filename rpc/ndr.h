// NDR marshalling as both programs speak it: little-endian, every primitive aligned to its
// size from the start of the body, strings as conformant varying arrays of UTF-16 units with
// their terminator, unique pointers as a referent id (0 for null) followed by the referent.
//
// The reader is bounded: every read checks what is left, every count is checked against the
// bytes that remain and against its declared bounds, and a failed read leaves the reader
// failed, so a caller may decode a whole message and test ok() once.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ndr {

class writer {
 public:
  void align(size_t n) {
    if (size_t pad = (n - used_ % n) % n) std::memset(grow(pad), 0, pad);
  }
  void small(int8_t v) { *grow(1) = uint8_t(v); }
  void u16(uint16_t v) { primitive<uint16_t>(v); }
  void long32(int32_t v) { u32(uint32_t(v)); }
  void u32(uint32_t v) { primitive<uint32_t>(v); }
  void hyper(int64_t v) { u64(uint64_t(v)); }
  void u64(uint64_t v) { primitive<uint64_t>(v); }
  // [string] wchar_t*: max count, offset 0, actual count, the units and their terminator.
  void string(std::u16string_view s);
  // [out, string] wchar_t**: a unique pointer to a string, or null.
  void uniquestring(const std::optional<std::u16string>& s);
  // [size_is(n)] char*: max count, then the bytes.
  void conformant(std::span<const uint8_t> bytes);
  // [size_is(s), length_is(l)] char*: max count s, offset 0, actual count, then the bytes.
  void conformantvarying(uint32_t size, std::span<const uint8_t> bytes);

  // Empties the body and restarts the referent ids, keeping the storage for the next message.
  void clear() {
    used_ = 0;
    nextreferent_ = 0x00020000;
  }

  // The body written so far; valid until the next write or clear.
  std::span<const uint8_t> buffer() const { return {buf_.data(), used_}; }

 private:
  // n more bytes at the end, for the caller to fill. The storage grows by doubling and is
  // never cleared: a result's dozen fields cost no zero-filling and no call each.
  uint8_t* grow(size_t n) {
    if (buf_.size() - used_ < n) enlarge(n);
    uint8_t* at = buf_.data() + used_;
    used_ += n;
    return at;
  }
  void enlarge(size_t n);
  // A primitive, aligned to its size, little-endian.
  template <typename T>
  void primitive(T v) {
    align(sizeof(T));
    uint8_t* b = grow(sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = uint8_t(v >> (8 * i));
  }
  void put(const void* p, size_t n);
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  uint32_t nextreferent_ = 0x00020000;
};

class reader {
 public:
  explicit reader(std::span<const uint8_t> body) : data_(body) {}

  bool small(int8_t& v);
  bool u16(uint16_t& v) { return primitive(v); }
  bool long32(int32_t& v) { return primitive(v); }
  bool u32(uint32_t& v) { return primitive(v); }
  bool hyper(int64_t& v) { return primitive(v); }
  bool u64(uint64_t& v) { return primitive(v); }
  // A [string]: the counts must agree (offset 0, actual <= max, actual >= 1) and the last
  // unit must be the terminator, which is not part of the result. maxunits bounds the size.
  bool string(std::u16string& out, uint32_t maxunits = 1u << 20);
  // A unique pointer to a [string]: nullopt for a null pointer.
  bool uniquestring(std::optional<std::u16string>& out, uint32_t maxunits = 1u << 20);
  // A [size_is] byte array; the view points into the body.
  bool conformant(std::span<const uint8_t>& out, uint32_t maxbytes);
  // A [size_is, length_is] byte array: *size is the declared size, out the actual bytes.
  bool conformantvarying(uint32_t& size, std::span<const uint8_t>& out, uint32_t maxbytes);

  // True while every read succeeded.
  bool ok() const { return ok_; }
  // True when every byte was read (a well-formed message has nothing after its last field).
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool align(size_t n);
  bool take(void* p, size_t n);
  bool fail() { return ok_ = false; }
  // A primitive, aligned to its size, little-endian; inline, as every result's fields are read
  // through it.
  template <typename T>
  bool primitive(T& v) {
    using U = std::make_unsigned_t<T>;
    if (!ok_) return false;
    const size_t at = (pos_ + sizeof(T) - 1) / sizeof(T) * sizeof(T);
    if (at > data_.size() || data_.size() - at < sizeof(T)) return fail();
    U x = 0;
    for (size_t i = 0; i < sizeof(T); ++i) x = U(x | U(U(data_[at + i]) << (8 * i)));
    v = T(x);
    pos_ = at + sizeof(T);
    return true;
  }
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace ndr

// USN_RECORD_V2 records and how the change journal's $J stream lays them out: each record
// 8-byte aligned, none across a 4096-byte page (the tail of a page stays zero and the record
// starts the next page), and a record's USN is its offset in $J.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace usn {

inline constexpr int64_t page = 4096;
inline constexpr uint32_t header = 60;  // fixed part; the name follows at this offset

// Reasons as the journal records them.
inline constexpr uint32_t dataoverwrite = 0x1;
inline constexpr uint32_t dataextend = 0x2;
inline constexpr uint32_t datatruncation = 0x4;
inline constexpr uint32_t filecreate = 0x100;
inline constexpr uint32_t filedelete = 0x200;
inline constexpr uint32_t renameoldname = 0x1000;
inline constexpr uint32_t renamenewname = 0x2000;
inline constexpr uint32_t close = 0x80000000;

// File attributes the records carry.
inline constexpr uint32_t attrdirectory = 0x10;
inline constexpr uint32_t attrarchive = 0x20;

// A file reference: the MFT record number in the low 48 bits, its sequence number above.
inline constexpr uint64_t reference(uint64_t record, uint16_t sequence) {
  return (record & 0xFFFFFFFFFFFFull) | (uint64_t(sequence) << 48);
}

struct record {
  uint64_t file = 0;
  uint64_t parent = 0;
  int64_t time = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  uint32_t reason = 0;
  uint32_t source = 0;
  uint32_t security = 0;
  uint32_t attributes = attrarchive;
  std::u16string name;
  uint16_t major = 2;
  uint16_t minor = 0;
  // Deliberate damage for robustness fixtures: the RecordLength and Usn fields written in
  // place of the true ones.
  std::optional<uint32_t> lengthfield;
  std::optional<int64_t> usnfield;
};

// The bytes a record takes in $J: the fixed part and the name, rounded up to 8.
uint32_t size(const record& r);

// The record's bytes with Usn = at (unless usnfield says otherwise).
std::string encode(const record& r, int64_t at);

// "create|close", "0x80000100", "data": reason words joined by '|', or a number. Words:
// overwrite extend truncation named-overwrite named-extend named-truncation create delete ea
// security rename-old rename-new indexable basic-info hard-link compression encryption
// object-id reparse stream transacted integrity close, and data (overwrite|extend).
std::optional<uint32_t> parsereasons(std::string_view text);

// FILETIME of a Unix time in seconds.
inline constexpr int64_t filetime(int64_t unixseconds) {
  return (unixseconds + 11644473600ll) * 10000000ll;
}

// Bytes to append to $J, starting at its current end.
class appender {
 public:
  explicit appender(int64_t end) : start_(end) {}

  // Appends the record: zeros up to 8-byte alignment, then, unless straddle, zeros to the next
  // page when the record would cross one. Returns the record's USN (its offset).
  int64_t add(const record& r, bool straddle = false);
  // Appends bytes as they are (damage: garbage, a torn record).
  void raw(std::string_view bytes) { bytes_ += bytes; }
  // Appends n zero bytes.
  void zeros(int64_t n) { bytes_.append(size_t(n), '\0'); }
  // Zeros up to the next multiple of unit (a power of two).
  void align(int64_t unit);

  int64_t start() const { return start_; }
  int64_t end() const { return start_ + int64_t(bytes_.size()); }
  const std::string& bytes() const { return bytes_; }
  // After the bytes were written (or $J grew otherwise): continue at end.
  void restart(int64_t end) {
    start_ = end;
    bytes_.clear();
  }

 private:
  int64_t start_;
  std::string bytes_;
};

}  // namespace usn

/*
 * Encodes journal records as little-endian bytes, parses reason masks and buffers what is to be
 * appended to the stream. appender::add pads with zeros first, then takes end() as the record's
 * USN and passes it to encode, so start_ must be the stream's real end for the USNs to match their
 * offsets. The page check and encode both rely on size.
 */
#include "tools/mkjournal/usn.h"

#include <charconv>

namespace usn {

namespace {

void put16(std::string& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = char(v >> (8 * i));
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
}
void put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = char(v >> (8 * i));
}

struct word {
  std::string_view name;
  uint32_t bits;
};
// Words are matched whole and in lower case; "data" is the one entry that sets two bits, 0x3.
constexpr word words[] = {
    {"overwrite", 0x1},
    {"extend", 0x2},
    {"truncation", 0x4},
    {"named-overwrite", 0x10},
    {"named-extend", 0x20},
    {"named-truncation", 0x40},
    {"create", filecreate},
    {"delete", filedelete},
    {"ea", 0x400},
    {"security", 0x800},
    {"rename-old", renameoldname},
    {"rename-new", renamenewname},
    {"indexable", 0x4000},
    {"basic-info", 0x8000},
    {"hard-link", 0x10000},
    {"compression", 0x20000},
    {"encryption", 0x40000},
    {"object-id", 0x80000},
    {"reparse", 0x100000},
    {"stream", 0x200000},
    {"transacted", 0x400000},
    {"integrity", 0x800000},
    {"close", close},
    {"data", dataoverwrite | dataextend},
};

}  // namespace

uint32_t size(const record& r) {
  // Five UTF-16 units give 60 + 10 = 70 bytes, rounded up to 72.
  return (header + uint32_t(r.name.size()) * 2 + 7) & ~7u;
}

std::string encode(const record& r, int64_t at) {
  uint32_t n = size(r);
  // Starting from zeros leaves the padding after the name zero.
  std::string b(n, '\0');
  put32(b, 0, r.lengthfield.value_or(n));
  put16(b, 4, r.major);
  put16(b, 6, r.minor);
  put64(b, 8, r.file);
  put64(b, 16, r.parent);
  put64(b, 24, uint64_t(r.usnfield.value_or(at)));
  put64(b, 32, uint64_t(r.time));
  put32(b, 40, r.reason);
  put32(b, 44, r.source);
  put32(b, 48, r.security);
  put32(b, 52, r.attributes);
  put16(b, 56, uint16_t(r.name.size() * 2));
  put16(b, 58, header);
  for (size_t i = 0; i < r.name.size(); ++i) put16(b, header + 2 * i, uint16_t(r.name[i]));
  return b;
}

std::optional<uint32_t> parsereasons(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.starts_with("0x") || text.starts_with("0X") || (text[0] >= '0' && text[0] <= '9')) {
    bool hex = text.size() > 1 && (text[1] == 'x' || text[1] == 'X');
    std::string_view digits = hex ? text.substr(2) : text;
    uint32_t v = 0;
    auto [end, ec] =
        std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
    // The number must be the whole text and fit 32 bits, so "0x100|close" fails: numbers and words
    // do not mix.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
      return std::nullopt;
    return v;
  }
  uint32_t bits = 0;
  while (!text.empty()) {
    size_t bar = text.find('|');
    std::string_view one = text.substr(0, bar);
    bool found = false;
    for (const word& w : words)
      if (w.name == one) {
        bits |= w.bits;
        found = true;
      }
    if (!found) return std::nullopt;
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
    if (text.empty()) return std::nullopt;  // a trailing '|'
  }
  return bits;
}

void appender::align(int64_t unit) {
  // The outer remainder turns a full unit into 0 when end() is already aligned; at 70 with unit 8
  // the pad is 2.
  int64_t pad = (unit - end() % unit) % unit;
  zeros(pad);
}

int64_t appender::add(const record& r, bool straddle) {
  align(8);
  int64_t n = size(r);
  // At offset 4000 a 96-byte record ends exactly on the page boundary and stays, while a 104-byte
  // one moves to 4096.
  if (!straddle && end() % page + n > page) align(page);
  // Read after all padding and before the append, which moves end().
  int64_t at = end();
  bytes_ += encode(r, at);
  return at;
}

}  // namespace usn

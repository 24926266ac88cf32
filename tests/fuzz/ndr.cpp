// ndr::reader on any body, driven by a script of reads: every value stays inside its bounds and
// the body, a failed read fails every later one, and the values read, written again by
// ndr::writer, read back the same and fill the new body exactly.
//
// Input: u8 count of reads (mod 33), that many read codes, then the body.
#include <optional>
#include <string>
#include <vector>

#include "rpc/ndr.h"
#include "tests/fuzz/check.h"

namespace {

// A script byte selects one read from the body, and the result is kept in a form that can be
// compared and written back. Reading stops at the first failure; the values gathered until then go
// through the writer, and the same codes read the new body for comparison. The order of the
// enumerators is part of the input format, because a code modulo ops gives the kind, so reordering
// or adding kinds changes what existing inputs mean.
enum op { small, u16, u32, long32, u64, hyper, string, unique, conformant, varying, ops };

// Equality compares every field, so those a kind does not use must keep their defaults.
struct value {
  int kind = 0;
  uint64_t number = 0;
  std::optional<std::u16string> text;
  std::vector<uint8_t> bytes;
  uint32_t size = 0;
  bool operator==(const value&) const = default;
};

// Bits 4 and 5 of a code pick the entry, while the kind uses the whole byte: 0x26 is 38, so kind 8
// (conformant) with bound 16.
const uint32_t bounds[] = {1, 2, 16, 1u << 20};

// One read of kind code; false when it failed.
bool readone(ndr::reader& r, uint8_t code, value& v, std::span<const uint8_t> body) {
  v = {};
  v.kind = code % ops;
  uint32_t bound = bounds[(code >> 4) & 3];
  bool ok = false;
  switch (v.kind) {
    case small: {
      int8_t x;
      // Going through uint8_t keeps the bit pattern without sign extension: -1 is held as 255 and
      // writeone casts it back.
      if ((ok = r.small(x))) v.number = uint8_t(x);
      break;
    }
    case u16: {
      uint16_t x;
      if ((ok = r.u16(x))) v.number = x;
      break;
    }
    case u32: {
      uint32_t x;
      if ((ok = r.u32(x))) v.number = x;
      break;
    }
    case long32: {
      int32_t x;
      if ((ok = r.long32(x))) v.number = uint32_t(x);
      break;
    }
    case u64: {
      uint64_t x;
      if ((ok = r.u64(x))) v.number = x;
      break;
    }
    case hyper: {
      int64_t x;
      if ((ok = r.hyper(x))) v.number = uint64_t(x);
      break;
    }
    case string: {
      std::u16string s;
      if ((ok = r.string(s, bound))) {
        // Strictly below, unlike the arrays: a bound of 1 admits only the empty string.
        FUZZCHECK(s.size() < bound);
        v.text = s;
      }
      break;
    }
    case unique:
      if ((ok = r.uniquestring(v.text, bound))) FUZZCHECK(!v.text || v.text->size() < bound);
      break;
    case conformant: {
      std::span<const uint8_t> s;
      if ((ok = r.conformant(s, bound))) {
        FUZZCHECK(s.size() <= bound && fuzz::inside(s, body));
        // Copied because the span points into the body being read.
        v.bytes.assign(s.begin(), s.end());
      }
      break;
    }
    case varying: {
      std::span<const uint8_t> s;
      if ((ok = r.conformantvarying(v.size, s, bound))) {
        FUZZCHECK(s.size() <= v.size && v.size <= bound && fuzz::inside(s, body));
        v.bytes.assign(s.begin(), s.end());
      }
      break;
    }
  }
  FUZZCHECK(ok == r.ok());
  return ok;
}

void writeone(ndr::writer& w, const value& v) {
  switch (v.kind) {
    case small:
      w.small(int8_t(v.number));
      break;
    case u16:
      w.u16(uint16_t(v.number));
      break;
    case u32:
      w.u32(uint32_t(v.number));
      break;
    case long32:
      w.long32(int32_t(v.number));
      break;
    case u64:
      w.u64(v.number);
      break;
    case hyper:
      w.hyper(int64_t(v.number));
      break;
    case string:
      // Only successful reads are written, so text is set here.
      w.string(*v.text);
      break;
    case unique:
      w.uniquestring(v.text);
      break;
    case conformant:
      w.conformant(v.bytes);
      break;
    case varying:
      w.conformantvarying(v.size, v.bytes);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Clamped to the bytes present: a first byte of 40 asks for 7 codes, but an input of 5 bytes
  // gives 4.
  size_t count = std::min<size_t>(data[0] % 33, size - 1);
  std::vector<uint8_t> codes(data + 1, data + 1 + count);
  std::vector<uint8_t> body(data + 1 + count, data + size);

  ndr::reader r(body);
  std::vector<value> got;
  value v;
  for (uint8_t code : codes) {
    if (!readone(r, code, v, body)) break;
    got.push_back(v);
  }
  // The replay includes codes that succeeded before the failure.
  if (got.size() < codes.size()) {
    // failed once, failed for good
    for (uint8_t code : codes) FUZZCHECK(!readone(r, code, v, body));
    FUZZCHECK(!r.ok() && !r.done());
  }

  ndr::writer w;
  for (const value& x : got) writeone(w, x);
  std::vector<uint8_t> again(w.buffer().begin(), w.buffer().end());
  ndr::reader back(again);
  for (size_t i = 0; i < got.size(); ++i) {
    // The matching code brings back the same kind and bound.
    FUZZCHECK(readone(back, codes[i], v, again));
    FUZZCHECK(v == got[i]);
  }
  FUZZCHECK(back.done());
  return 0;
}

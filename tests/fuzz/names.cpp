// The literal and wildcard name matchers, which search without the DFA, against the DFA run on
// the same pattern's translation: the same offset for a whole name, the same answer for the
// name in pieces. Input: a flags byte (bit 0: wildcard), a pattern length, then units for the
// pattern and the name (mostly from a table of the units a fast search could get wrong, else any
// 16-bit unit), and the lengths of the name's pieces.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/search/namediff_test.h"
#include "tests/fuzz/check.h"

namespace {

struct reader {
  const uint8_t* at;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    --left;
    return *at++;
  }
  // One unit: table entries for most bytes, any unit after an escape byte.
  char16_t unit() {
    static const char16_t table[] = {
        u'a',      u'A',      u'b',      u'B',      u'k',      u'K',      u'i',      u'I',
        u's',      u'S',      u'z',      u'Z',      u'.',      u' ',      u'\n',     u'\0',
        u'*',      u'?',      u';',      u'(',      u'\\',     u'$',      u'[',      u'@',
        u'\u212A', u'\u0130', u'\u0131', u'\u017F', u'\u00DF', u'\u1E9E', u'\u0141', u'\u0161',
        u'\xD83D', u'\xDE00', u'\xDBFF', u'\xDC00', u'\xFFFF', u'\u00C9', u'\u00E9', u'\u03A3',
        u'\u03C3', u'\u03C2', u'\u0410', u'\u0430', u'\u2126', u'\u03C9', u'`',      u'{'};
    const uint8_t b = byte();
    if (b == 0xFF) return char16_t(byte() | (byte() << 8));
    return table[b % std::size(table)];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader in{data, size};
  const int32_t flags = (in.byte() & 1) ? 4 : 0;
  const size_t patternunits = in.byte() % 24;
  std::u16string pattern;
  for (size_t i = 0; i < patternunits && in.left; ++i) pattern.push_back(in.unit());
  const size_t nameunits = size_t(in.byte()) * 12;
  std::u16string name;
  for (size_t i = 0; i < nameunits && in.left; ++i) name.push_back(in.unit());
  std::vector<size_t> cuts;
  for (size_t at = 0; in.left && (at += 1 + in.byte() * 9) < name.size();) cuts.push_back(at);

  const search::namediff check(flags, pattern);
  const std::string compiled = check.compiled();
  if (!compiled.empty()) std::fprintf(stderr, "%s\n", compiled.c_str());
  FUZZCHECK(compiled.empty());
  const std::string differs = check.compare(name, cuts);
  if (!differs.empty()) std::fprintf(stderr, "%s\n", differs.c_str());
  FUZZCHECK(differs.empty());
  return 0;
}

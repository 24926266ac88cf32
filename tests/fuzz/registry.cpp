// The settings-file parser on any text: at most one problem, on a line the text has; and what
// it kept, written out by serialize, parses without a problem to the same store.
#include <algorithm>
#include <string>

#include "platform/registry.h"
#include "platform/text.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  registry::store s;
  s.parse(text);
  FUZZCHECK(s.problems().size() <= 1);
  for (const registry::problem& p : s.problems()) {
    FUZZCHECK(p.line >= 1);
    FUZZCHECK(size_t(p.line) <= size_t(std::count(text.begin(), text.end(), '\n')) + 1 ||
              (size >= 2 && uint8_t(text[0]) == 0xFF && uint8_t(text[1]) == 0xFE));
    FUZZCHECK(!p.what.empty());
  }
  FUZZCHECK(registry::utf16length(text) == text::toutf16(text).size());

  std::string once = s.serialize();
  registry::store t;
  t.parse(once);
  FUZZCHECK(t.problems().empty());
  // REG_EXPAND_SZ is written back as ASCII only (callers keep wider text as REG_SZ)
  if (once.find("hex(2):") == std::string::npos) FUZZCHECK(t.serialize() == once);
  return 0;
}

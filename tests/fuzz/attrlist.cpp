// $ATTRIBUTE_LIST values: ntfs::attributelist::next walks any bytes without leaving them, every
// entry it hands out lies inside its own length, and the cursor moves by exactly that length.
#include <vector>

#include "engine/ntfs/attributes.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace l = ntfs::layout::listentry;
  std::vector<uint8_t> value(data, data + size);
  std::span<const uint8_t> whole = value;
  ntfs::cursor c(whole);
  ntfs::listentry e;
  size_t entries = 0;
  for (;;) {
    size_t at = c.offset();
    if (!ntfs::attributelist::next(c, e)) {
      FUZZCHECK(c.offset() == at);  // refused: the cursor stays
      break;
    }
    ++entries;
    FUZZCHECK(e.type != 0);
    FUZZCHECK(e.length >= l::header);
    FUZZCHECK(c.offset() == at + e.length);
    std::span<const uint8_t> entry = whole.subspan(at, e.length);
    FUZZCHECK(fuzz::inside(e.name, entry));
    FUZZCHECK(e.recordnumber() == (e.reference & ntfs::layout::record::numbermask));
  }
  FUZZCHECK(entries <= size / l::header);
  return 0;
}

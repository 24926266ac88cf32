// One FILE record as read from the volume, decoded the way the enumeration decodes it: header,
// update sequence, attribute walk, $STANDARD_INFORMATION, $FILE_NAME and the chosen name,
// $ATTRIBUTE_LIST entries, and the unnamed $DATA's size and runs. Every span handed out must lie
// inside the part it came from, and the choices must follow the rules in attributes.h.
#include <cstring>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/record.h"
#include "tests/fuzz/runs.h"

namespace {

using fuzz::inside;

void checkname(const names::filename& f, std::span<const uint8_t> value) {
  FUZZCHECK(inside(f.name, value));
  FUZZCHECK(f.name.size() % 2 == 0);
  FUZZCHECK(f.text().size() == f.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buffer(data, data + size);
  std::span<uint8_t> record = buffer;

  recordheader h;
  if (mft::header(record, h)) {
    FUZZCHECK(size >= 0x2A);
    if (h.hasnumber) FUZZCHECK(h.usaoffset >= layout::record::header && size >= 0x30);
  } else {
    FUZZCHECK(size < 0x2A);
  }

  if (applyfixups(record)) {
    FUZZCHECK(size % layout::record::blocksize == 0);
    // a second pass over a fixed record changes nothing
    std::vector<uint8_t> fixed = buffer;
    FUZZCHECK(applyfixups(record));
    FUZZCHECK(buffer == fixed);
  }

  std::span<const uint8_t> r = record;
  attributemap map = attributes::get(r);
  size_t count = 0;
  std::optional<attributes::attribute> firstdata;
  names::filename chosen, longest;
  bool havechosen = false, havelongest = false;
  runmap runs;
  for (const attributes::attribute& a : map) {
    ++count;
    FUZZCHECK(inside(a.bytes, r));
    FUZZCHECK(a.bytes.size() == a.length);
    FUZZCHECK(a.length >= layout::attribute::residentheader);
    FUZZCHECK(a.type != 0 && a.type != typecode::end);
    FUZZCHECK(inside(a.name, a.bytes));
    FUZZCHECK(inside(a.value, a.bytes));
    FUZZCHECK(inside(a.runlist, a.bytes));
    if (a.nonresident) {
      FUZZCHECK(a.value.empty());
      if (mft::dataruns(a, runs)) {
        FUZZCHECK(runs.firstvcn() == a.firstvcn);
        fuzz::checkruns(runs);
      } else {
        FUZZCHECK(runs.empty());
      }
    } else {
      FUZZCHECK(a.runlist.empty());
      FUZZCHECK(!mft::dataruns(a, runs) && runs.empty());
    }
    if (a.type == typecode::data && !a.named() && !firstdata) firstdata = a;
    if (a.type == typecode::standardinformation) {
      standardinfo s;
      bool ok = standard::decode(a.value, s);
      FUZZCHECK(ok == (a.value.size() >= layout::standard::size));
    }
    if (a.type == typecode::filename && !a.nonresident) {
      names::filename f;
      if (names::decode(a.value, f)) {
        checkname(f, a.value);
        // the rules of names::choose and names::longest, applied by hand
        if (!havechosen || names::prefer(chosen, f)) chosen = f;
        if (!havelongest || f.length() > longest.length()) longest = f;
        havechosen = havelongest = true;
      }
    }
    if (a.type == typecode::attributelist && !a.nonresident) {
      ntfs::cursor c(a.value);
      listentry e;
      while (attributelist::next(c, e)) FUZZCHECK(inside(e.name, a.value));
    }
  }
  FUZZCHECK(count == map.size());
  FUZZCHECK(map.empty() == (count == 0));

  names::filename f;
  FUZZCHECK(names::choose(map, f) == havechosen);
  if (havechosen) FUZZCHECK(f.name.data() == chosen.name.data() && f.parent == chosen.parent);
  FUZZCHECK(names::longest(map, f) == havelongest);
  if (havelongest) FUZZCHECK(f.name.data() == longest.name.data());

  // the unnamed $DATA, as the size rule and the content reader take it
  std::optional<attributes::attribute> unnamed = map.find(typecode::data, u"");
  FUZZCHECK(unnamed.has_value() == firstdata.has_value());
  if (unnamed) {
    FUZZCHECK(unnamed->bytes.data() == firstdata->bytes.data());
    if (unnamed->nonresident && mft::dataruns(*unnamed, runs)) {
      runmap more = runs;
      if (mft::appendruns(*unnamed, more)) fuzz::checkruns(more);
    }
  }
  FUZZCHECK(map.find(typecode::data).has_value() || !unnamed);
  return 0;
}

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

void checkname(const ntfs::names::filename& f, std::span<const uint8_t> value) {
  FUZZCHECK(inside(f.name, value));
  FUZZCHECK(f.name.size() % 2 == 0);
  FUZZCHECK(f.text().size() == f.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> buffer(data, data + size);
  std::span<uint8_t> record = buffer;

  ntfs::recordheader h;
  if (ntfs::header(record, h)) {
    FUZZCHECK(size >= 0x2A);
    if (h.hasnumber) FUZZCHECK(h.usaoffset >= ntfs::layout::record::header && size >= 0x30);
  } else {
    FUZZCHECK(size < 0x2A);
  }

  if (ntfs::applyfixups(record)) {
    FUZZCHECK(size % ntfs::layout::record::blocksize == 0);
    // a second pass over a fixed record changes nothing
    std::vector<uint8_t> fixed = buffer;
    FUZZCHECK(ntfs::applyfixups(record));
    FUZZCHECK(buffer == fixed);
  }

  std::span<const uint8_t> r = record;
  ntfs::attributemap map = ntfs::attributes::get(r);
  size_t count = 0;
  std::optional<ntfs::attributes::attribute> firstdata;
  ntfs::names::filename chosen, longest;
  bool havechosen = false, havelongest = false;
  ntfs::runmap runs;
  for (const ntfs::attributes::attribute& a : map) {
    ++count;
    FUZZCHECK(inside(a.bytes, r));
    FUZZCHECK(a.bytes.size() == a.length);
    FUZZCHECK(a.length >= ntfs::layout::attribute::residentheader);
    FUZZCHECK(a.type != 0 && a.type != ntfs::typecode::end);
    FUZZCHECK(inside(a.name, a.bytes));
    FUZZCHECK(inside(a.value, a.bytes));
    FUZZCHECK(inside(a.runlist, a.bytes));
    if (a.nonresident) {
      FUZZCHECK(a.value.empty());
      if (ntfs::dataruns(a, runs)) {
        FUZZCHECK(runs.firstvcn() == a.firstvcn);
        fuzz::checkruns(runs);
      } else {
        FUZZCHECK(runs.empty());
      }
    } else {
      FUZZCHECK(a.runlist.empty());
      FUZZCHECK(!ntfs::dataruns(a, runs) && runs.empty());
    }
    if (a.type == ntfs::typecode::data && !a.named() && !firstdata) firstdata = a;
    if (a.type == ntfs::typecode::standardinformation) {
      ntfs::standardinfo s;
      bool ok = ntfs::standard::decode(a.value, s);
      FUZZCHECK(ok == (a.value.size() >= ntfs::layout::standard::size));
    }
    if (a.type == ntfs::typecode::filename && !a.nonresident) {
      ntfs::names::filename f;
      if (ntfs::names::decode(a.value, f)) {
        checkname(f, a.value);
        // the rules of ntfs::names::choose and ntfs::names::longest, applied by hand
        if (!havechosen || ntfs::names::prefer(chosen, f)) chosen = f;
        if (!havelongest || f.length() > longest.length()) longest = f;
        havechosen = havelongest = true;
      }
    }
    if (a.type == ntfs::typecode::attributelist && !a.nonresident) {
      ntfs::cursor c(a.value);
      ntfs::listentry e;
      while (ntfs::attributelist::next(c, e)) FUZZCHECK(inside(e.name, a.value));
    }
  }
  FUZZCHECK(count == map.size());
  FUZZCHECK(map.empty() == (count == 0));

  ntfs::names::filename f;
  FUZZCHECK(ntfs::names::choose(map, f) == havechosen);
  if (havechosen) FUZZCHECK(f.name.data() == chosen.name.data() && f.parent == chosen.parent);
  FUZZCHECK(ntfs::names::longest(map, f) == havelongest);
  if (havelongest) FUZZCHECK(f.name.data() == longest.name.data());

  // the unnamed $DATA, as the size rule and the content reader take it
  std::optional<ntfs::attributes::attribute> unnamed = map.find(ntfs::typecode::data, u"");
  FUZZCHECK(unnamed.has_value() == firstdata.has_value());
  if (unnamed) {
    FUZZCHECK(unnamed->bytes.data() == firstdata->bytes.data());
    if (unnamed->nonresident && ntfs::dataruns(*unnamed, runs)) {
      ntfs::runmap more = runs;
      if (ntfs::appendruns(*unnamed, more)) fuzz::checkruns(more);
    }
  }
  FUZZCHECK(map.find(ntfs::typecode::data).has_value() || !unnamed);
  return 0;
}

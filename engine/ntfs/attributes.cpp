#include "engine/ntfs/attributes.h"

#include "platform/log.h"

bool attributes::decode(std::span<const uint8_t> bytes, attributes::attribute& out) {
  namespace l = layout::attribute;
  // One check of the length against the header covers every fixed field, so they are loaded
  // directly; only the name, value and run list, placed by offsets from disk, need their own.
  if (bytes.size() < l::residentheader) return false;
  const uint8_t* p = bytes.data();
  uint32_t length = le::load<uint32_t>(p + l::length);
  uint8_t nonresident = p[l::nonresident];
  if (length < l::residentheader || length > bytes.size() || nonresident > 1) return false;
  if (nonresident && length < l::nonresidentheader) return false;
  std::span<const uint8_t> whole = bytes.first(length);
  out.type = le::load<uint32_t>(p + l::type);
  out.length = length;
  out.nonresident = nonresident;
  out.flags = le::load<uint16_t>(p + l::flags);
  out.id = le::load<uint16_t>(p + l::id);
  out.bytes = whole;
  out.name = {};
  if (uint8_t n = p[l::namelength];
      n && !le::slice(whole, le::load<uint16_t>(p + l::nameoffset), size_t{n} * 2, out.name))
    return false;
  if (!nonresident) {
    if (!le::slice(whole, le::load<uint16_t>(p + l::valueoffset),
                   le::load<uint32_t>(p + l::valuelength), out.value))
      return false;
    out.firstvcn = out.lastvcn = out.allocatedsize = out.datasize = out.initializedsize = 0;
    out.compressionunit = 0;
    out.runlist = {};
  } else {
    // a run list inside the header would decode header fields as runs
    uint16_t runoffset = le::load<uint16_t>(p + l::runoffset);
    if (runoffset < l::nonresidentheader || runoffset > length) return false;
    out.value = {};
    out.firstvcn = le::load<uint64_t>(p + l::firstvcn);
    out.lastvcn = le::load<uint64_t>(p + l::lastvcn);
    out.compressionunit = le::load<uint16_t>(p + l::compressionunit);
    out.allocatedsize = le::load<uint64_t>(p + l::allocatedsize);
    out.datasize = le::load<uint64_t>(p + l::datasize);
    out.initializedsize = le::load<uint64_t>(p + l::initializedsize);
    out.runlist = whole.subspan(runoffset);
  }
  return true;
}

attributemap attributes::get(std::span<const uint8_t> record) {
  attributemap m;
  m.record_ = record;
  uint16_t first;
  uint32_t type;
  if (!le::at(record, layout::record::attributeoffset, first)) return m;
  if (!le::at(record, first, type)) {
    logprintf("attributes::get: bad attribute at 0x%x.\n", unsigned(first));
    return m;
  }
  if (type == 0) {
    logprintf("attributes::get: unexpected typecode (0).\n");
    return m;
  }
  if (first < layout::record::nextattributeid + 2) {
    logprintf("attributes::get: bad attribute at 0x%x.\n", unsigned(first));
    return m;
  }
  // Each step moves by a length of at least a resident header, so the walk ends.
  uint32_t p = first;
  uint32_t count = 0;
  attributes::attribute a;  // reused: clearing it each time costs more than the decoding
  for (;;) {
    if (!le::at(record, p, type) || type == typecode::end) break;
    if (type == 0) {
      logprintf("attributes::get: unxpected typecode (0)#2.\n");
      break;
    }
    if (!decode(record.subspan(p), a)) {
      logprintf("attributes::get: bad attribute at 0x%x.\n", p);
      break;
    }
    ++count;
    p += a.length;
  }
  m.first_ = first;
  m.end_ = p;
  m.count_ = count;
  return m;
}

attributemap::iterator::iterator(std::span<const uint8_t> record, uint32_t offset, uint32_t end)
    : record_(record), offset_(offset), end_(end) {
  if (offset_ < end_ && !attributes::decode(record_.subspan(offset_), a_)) offset_ = end_;
}

attributemap::iterator& attributemap::iterator::operator++() {
  offset_ += a_.length;
  if (offset_ >= end_ || !attributes::decode(record_.subspan(offset_), a_)) offset_ = end_;
  return *this;
}

std::optional<attributes::attribute> attributemap::find(uint32_t type) const {
  for (const attributes::attribute& a : *this)
    if (a.type == type) return a;
  return std::nullopt;
}

std::optional<attributes::attribute> attributemap::find(uint32_t type,
                                                        std::u16string_view name) const {
  for (const attributes::attribute& a : *this)
    if (a.type == type && utf16::equals(a.name, name)) return a;
  return std::nullopt;
}

bool standard::decode(std::span<const uint8_t> value, standardinfo& out) {
  ntfs::cursor c(value);
  standardinfo s;
  if (!c.u64(s.created) || !c.u64(s.modified) || !c.u64(s.mftchanged) || !c.u64(s.accessed) ||
      !c.u32(s.fileattributes))
    return false;
  out = s;
  return true;
}

bool names::decode(std::span<const uint8_t> value, names::filename& out) {
  ntfs::cursor c(value);
  names::filename f;
  uint8_t length;
  if (!c.u64(f.parent) || !c.u64(f.created) || !c.u64(f.modified) || !c.u64(f.mftchanged) ||
      !c.u64(f.accessed) || !c.u64(f.allocatedsize) || !c.u64(f.datasize) ||
      !c.u32(f.fileattributes) || !c.skip(4) || !c.u8(length) || !c.u8(f.space) ||
      !c.bytes(size_t{length} * 2, f.name))
    return false;
  out = f;
  return true;
}

namespace {

// Calls take(f) for each resident $FILE_NAME of map that decodes.
template <typename F>
void eachname(const attributemap& map, F take) {
  for (const attributes::attribute& a : map) {
    names::filename f;
    if (a.type == typecode::filename && !a.nonresident && names::decode(a.value, f)) take(f);
  }
}

}  // namespace

bool names::choose(const attributemap& map, names::filename& out) {
  bool have = false;
  eachname(map, [&](const names::filename& f) {
    if (!have || prefer(out, f)) out = f;
    have = true;
  });
  return have;
}

bool names::longest(const attributemap& map, names::filename& out) {
  bool have = false;
  eachname(map, [&](const names::filename& f) {
    if (!have || f.length() > out.length()) out = f;
    have = true;
  });
  return have;
}

bool attributelist::next(ntfs::cursor& c, listentry& out) {
  namespace l = layout::listentry;
  std::span<const uint8_t> rest = c.rest(), bytes;
  ntfs::cursor t(rest);
  listentry e;
  uint8_t namelength, nameoffset;
  if (!t.u32(e.type) || !t.u16(e.length) || e.type == 0) return false;
  if (e.length < l::header || !le::slice(rest, 0, e.length, bytes)) return false;
  if (!t.u8(namelength) || !t.u8(nameoffset) || !t.u64(e.firstvcn) || !t.u64(e.reference) ||
      !t.u16(e.id))
    return false;
  if (namelength && !le::slice(bytes, nameoffset, size_t{namelength} * 2, e.name)) return false;
  c.skip(e.length);
  out = e;
  return true;
}

#include "engine/index/names.h"

#include <algorithm>

namespace indexes {

namespace {

// Record numbers held in the header: 6 bytes of 6 bits.
static_assert(nametable::maxrecord < (uint64_t{1} << (6 * nametable::headerbytes)));

constexpr uint64_t journalslack = uint64_t{1} << 20;

// Low six bits first, each byte with its top bit set, so a header holds no zero byte and no ASCII.
// Record 100 becomes A4 81 80 80 80 80.
void putheader(char* out, uint64_t record) {
  for (size_t i = 0; i < nametable::headerbytes; ++i)
    out[i] = char(0x80 | ((record >> (6 * i)) & 0x3F));
}

uint64_t getheader(const char* in) {
  uint64_t record = 0;
  for (size_t i = 0; i < nametable::headerbytes; ++i)
    record |= uint64_t(uint8_t(in[i]) & 0x3F) << (6 * i);
  return record;
}

}  // namespace

// A surrogate without its partner takes the three-byte branch like other units, so a name that is
// not valid UTF-16 survives the round trip.
void towtf8(std::u16string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t c = in[i];
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the increment of i consumes the second
    // unit.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00);
    // A zero unit becomes two nonzero bytes, leaving a plain zero byte in the arena to mean the
    // end of a name.
    if (c == 0) {
      out += "\xC0\x80";
    } else if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
}

void fromwtf8(std::string_view in, std::u16string& out) {
  out.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  const auto* end = p + in.size();
  // Bytes missing from a cut sequence count as zero bits, so nothing is read past the end.
  auto more = [&](int k) {
    uint32_t c = 0;
    for (int i = 0; i < k; ++i) c = (c << 6) | (p < end ? (*p++ & 0x3F) : 0);
    return c;
  };
  while (p < end) {
    const uint8_t b = *p++;
    uint32_t c;
    if (b < 0x80) {
      c = b;
    } else if (b < 0xE0) {
      c = ((b & 0x1F) << 6) | more(1);
    } else if (b < 0xF0) {
      c = ((b & 0x0F) << 12) | more(2);
    } else {
      c = ((b & 0x07) << 18) | more(3);
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += char16_t(0xD800 + (c >> 10));
      out += char16_t(0xDC00 + (c & 0x3FF));
    } else {
      out += char16_t(c);
    }
  }
}

// The header alone proves nothing: a replaced name still carries its record's number. It counts
// only if the row's name, or a registered alias, ends exactly here; otherwise the answer is -1.
int64_t nametable::snapshot::owner(size_t end) const {
  if (end + 1 + headerbytes > arena.size()) return -1;
  const uint64_t record = getheader(arena.data() + end + 1);
  if (record >= records || !entries[record].used()) return -1;
  if (entries[record].end == end) return int64_t(record);
  if (aliases && !aliases->empty() && aliases->count(uint32_t(end))) return int64_t(record);
  return -1;
}

// With nothing reserved and 100,000 rows held, records below 200,000 + 1,048,576 fit.
bool nametable::fits(uint64_t record) const {
  if (record > maxrecord) return false;
  // Past what was announced, as far as the rows held allow: the table then grows with the
  // rows that exist, never with the numbers a journal names.
  return record < std::max(reserved_, 2 * uint64_t(count_) + journalslack);
}

// Allocates nothing: add uses the figure when it next has to grow. It never shrinks, and clear
// leaves it as it is.
void nametable::reserve(uint64_t records) {
  platform::writelock l(mu_);
  reserved_ = std::min(std::max(reserved_, records), maxrecord + 1);
}

// Callers check first that the arena has room for the longest name. In an empty arena "docs" takes
// bytes 1 to 4, its end is 5 and its header fills 6 to 11.
uint32_t nametable::write(uint64_t record, std::u16string_view name, uint32_t& length) {
  thread_local std::string bytes;
  towtf8(name.substr(0, 255), bytes);
  if (arena_.empty()) arena_.push_back('\0');  // no name ends at offset 0: 0 means no row
  arena_.insert(arena_.end(), bytes.begin(), bytes.end());
  const uint32_t end = uint32_t(arena_.size());
  arena_.push_back('\0');
  arena_.resize(arena_.size() + headerbytes);
  putheader(arena_.data() + arena_.size() - headerbytes, record);
  length = uint32_t(bytes.size());
  return end;
}

void nametable::append(uint64_t record, std::u16string_view name, entry& e) {
  uint32_t length = 0;
  e.end = write(record, name, length);
}

void nametable::setsize(uint64_t record, uint64_t size) {
  entry& e = entries_[record];
  if (size < foldermark || size == indexentry::foldersize) {
    if (e.size == bigsize) bigsizes_.erase(uint32_t(record));
    e.size = size < foldermark ? uint32_t(size) : foldermark;
  } else {
    bigsizes_[uint32_t(record)] = size;
    e.size = bigsize;
  }
}

size_t nametable::heldbytes(const entry& e) const {
  const std::string_view arena(arena_.data(), arena_.size());
  return e.end - beginof(arena, e.end) + 1 + headerbytes;
}

void nametable::alias(uint64_t record, std::u16string_view name) {
  platform::writelock l(mu_);
  if (record >= entries_.size() || !entries_[record].used()) return;
  if (arena_.size() + maxnamebytes + 1 + headerbytes >= UINT32_MAX) return;
  uint32_t length = 0;
  const uint32_t end = write(record, name, length);
  aliases_[end] = {uint32_t(record), end - length};
  aliasesof_.emplace(uint32_t(record), end);
}

void nametable::dropaliases(uint64_t record) {
  if (aliasesof_.empty()) return;
  auto [from, to] = aliasesof_.equal_range(uint32_t(record));
  for (auto it = from; it != to; ++it) {
    auto place = aliases_.find(it->second);
    if (place == aliases_.end()) continue;
    garbage_ += it->second - place->second.begin + 1 + headerbytes;
    aliases_.erase(place);
  }
  aliasesof_.erase(from, to);
}

bool nametable::add(uint64_t record, uint64_t parent, int64_t time, uint64_t size,
                    std::u16string_view name) {
  platform::writelock l(mu_);
  if (!fits(record) || parent > maxrecord) return false;
  // 255 units take at most 765 bytes; the offsets are 32-bit.
  if (arena_.size() + maxnamebytes + 1 + headerbytes >= UINT32_MAX) return false;
  if (record >= entries_.size()) {
    if (record >= entries_.capacity()) {
      // Grow to what the build announced at once, else geometrically.
      size_t want = std::max<size_t>(record + 1, entries_.capacity() * 3 / 2);
      if (reserved_ > record) want = std::max<size_t>(want, reserved_);
      entries_.reserve(want);
    }
    entries_.resize(record + 1);
  }
  entry& e = entries_[record];
  if (e.used()) return false;
  e.parent = uint32_t(parent);
  e.settime(time);
  append(record, name, e);
  setsize(record, size);
  ++count_;
  return true;
}

void nametable::remove(uint64_t record) {
  platform::writelock l(mu_);
  if (record >= entries_.size() || !entries_[record].used()) return;
  entry& e = entries_[record];
  garbage_ += heldbytes(e);
  setsize(record, 0);
  e = entry{};
  --count_;
  dropaliases(record);
  sweep();
}

void nametable::rename(uint64_t record, std::u16string_view name, const uint64_t* parent) {
  platform::writelock l(mu_);
  if (record >= entries_.size() || !entries_[record].used()) return;
  if (parent && *parent > maxrecord) return;
  if (arena_.size() + maxnamebytes + 1 + headerbytes >= UINT32_MAX) return;
  entry& e = entries_[record];
  garbage_ += heldbytes(e);
  if (parent) e.parent = uint32_t(*parent);
  append(record, name, e);
  dropaliases(record);
  sweep();
}

void nametable::restate(uint64_t record, int64_t time, uint64_t size) {
  platform::writelock l(mu_);
  if (record >= entries_.size() || !entries_[record].used()) return;
  entries_[record].settime(time);
  setsize(record, size);
}

bool nametable::has(uint64_t record) const {
  platform::readlock l(mu_);
  return record < entries_.size() && entries_[record].used();
}

void nametable::clear() {
  platform::writelock l(mu_);
  std::vector<char>().swap(arena_);
  std::vector<entry>().swap(entries_);
  aliases_.clear();
  aliasesof_.clear();
  bigsizes_.clear();
  count_ = 0;
  garbage_ = 0;
}

// Writes the live names again in record order, once garbage makes up half the arena.
void nametable::sweep() {
  if (garbage_ < (size_t{1} << 20) || garbage_ * 2 < arena_.size()) return;
  std::vector<char> fresh;
  fresh.reserve(arena_.size() - garbage_ + 1);
  fresh.push_back('\0');
  const std::string_view old(arena_.data(), arena_.size());
  for (entry& e : entries_) {
    if (!e.used()) continue;
    const uint32_t from = beginof(old, e.end);
    const uint32_t begin = uint32_t(fresh.size());
    fresh.insert(fresh.end(), arena_.begin() + from, arena_.begin() + e.end + 1 + headerbytes);
    e.end = begin + (e.end - from);
  }
  std::unordered_map<uint32_t, aliasplace> moved;
  aliasesof_.clear();
  for (const auto& [end, place] : aliases_) {
    const uint32_t begin = uint32_t(fresh.size());
    fresh.insert(fresh.end(), arena_.begin() + place.begin, arena_.begin() + end + 1 + headerbytes);
    const uint32_t now = begin + (end - place.begin);
    moved[now] = {place.record, begin};
    aliasesof_.emplace(place.record, now);
  }
  aliases_.swap(moved);
  arena_.swap(fresh);
  garbage_ = 0;
}

size_t nametable::count() const {
  platform::readlock l(mu_);
  return count_;
}

size_t nametable::bytes() const {
  platform::readlock l(mu_);
  // The aliases' maps at about what a node and its bucket take.
  return arena_.capacity() + entries_.capacity() * sizeof(entry) +
         (aliases_.size() + bigsizes_.size()) * 80;
}

}  // namespace indexes

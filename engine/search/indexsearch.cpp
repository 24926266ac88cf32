#include "engine/search/indexsearch.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "engine/index/index.h"
#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/paths.h"
#include "engine/ntfs/volume.h"
#include "engine/search/literal.h"
#include "engine/search/matcher.h"

namespace search {

namespace {

constexpr uint32_t rootrecord = 5;
// Units of folder prefixes one search keeps; past that, prefixes are put together each time.
constexpr size_t prefixbudget = size_t{8} << 20;
// Results put together under the table's read lock at once; posting happens outside it, so a
// slow client never holds back the journal.
constexpr size_t chunkrows = 1024;

bool isupper(uint8_t b) {
  return b >= 'A' && b <= 'Z';
}

// Where a result's path comes from: the folder prefixes of one search.
class pathmaker {
 public:
  explicit pathmaker(std::u16string_view drive)
      : drive_(drive),
        unknown_(std::u16string(drive).append(u"<unknown>\\")),
        toolong_(std::u16string(drive).append(u"<too long>\\")) {}

  // The prefix of the names in folder record dir ("C:\Users\"); the bare drive with
  // "<unknown>\" when the chain does not reach the root (a folder not held, or a loop),
  // "<too long>\" past the longest path. Each folder is climbed through once a search: every
  // folder met on the way keeps its answer, so a chain or loop of any length costs its length
  // once, and all folders of one chain get the same marker. Prefixes are kept from one
  // snapshot to the next: a folder renamed meanwhile shows its former name in the rest of this
  // search's results.
  const std::u16string& prefix(const indexes::nametable::snapshot& s, uint32_t dir) {
    if (auto it = cache_.find(dir); it != cache_.end()) return it->second;
    if (auto it = lost_.find(dir); it != lost_.end()) return it->second ? toolong_ : unknown_;
    // Climb to the root or to a folder already known, then write the names downwards.
    chain_.clear();
    seen_.clear();
    uint32_t at = dir;
    const std::u16string* known = nullptr;
    int lost = -1;  // 0: unknown, 1: too long
    while (at != rootrecord) {
      if (auto hit = cache_.find(at); hit != cache_.end()) {
        known = &hit->second;
        break;
      }
      if (auto hit = lost_.find(at); hit != lost_.end()) {
        lost = hit->second;
        break;
      }
      const indexes::nametable::entry* e = s.find(at);
      if (!e || !seen_.insert(at).second) {
        lost = 0;
        break;
      }
      chain_.push_back(at);
      at = e->parent;
    }
    if (lost < 0) {
      std::u16string text = known ? *known : std::u16string(drive_).append(u"\\");
      for (size_t i = chain_.size(); i-- > 0;) {
        indexes::fromwtf8(s.name(*s.find(chain_[i])), unit_);
        text.append(unit_).append(u"\\");
        if (text.size() > ntfs::maxpath) {
          // This folder and every one below it on the chain.
          chain_.resize(i + 1);
          lost = 1;
          break;
        }
        if (i == 0) {
          if (units_ + text.size() > prefixbudget) {
            scratch_ = std::move(text);
            return scratch_;
          }
          units_ += text.size();
          return cache_.emplace(dir, std::move(text)).first->second;
        }
        if (units_ + text.size() <= prefixbudget) {
          units_ += text.size();
          cache_.emplace(chain_[i], text);
        }
      }
      if (lost < 0) return cache_.emplace(dir, std::move(text)).first->second;  // dir is root
    }
    for (uint32_t d : chain_) lost_.emplace(d, lost);
    return lost ? toolong_ : unknown_;
  }

 private:
  std::u16string_view drive_;
  const std::u16string unknown_, toolong_;
  std::unordered_map<uint32_t, std::u16string> cache_;
  std::unordered_map<uint32_t, int> lost_;  // folders whose chain is unknown (0) or too long (1)
  std::vector<uint32_t> chain_;
  std::unordered_set<uint32_t> seen_;
  std::u16string unit_, scratch_;
  size_t units_ = 0;
};

struct found {
  int64_t reference, parent, time, size;
  int32_t nameoffset;
  size_t begin, length;  // in the chunk's text
};

}  // namespace

literalkey keyof(std::u16string_view pattern, int32_t flags) {
  literalkey key;
  if ((flags & flagregex) || pattern.empty() || pattern.find(u';') != std::u16string_view::npos)
    return key;
  std::u16string_view literal = pattern;
  if (flags & flagwildcard) {
    // The longest run between wildcards: every whole-name match contains it.
    literal = {};
    size_t at = 0;
    while (at <= pattern.size()) {
      size_t stop = pattern.find_first_of(u"*?", at);
      if (stop == std::u16string_view::npos) stop = pattern.size();
      if (stop - at > literal.size()) literal = pattern.substr(at, stop - at);
      at = stop + 1;
    }
  } else {
    key.decides = true;
  }
  // Halves of surrogate pairs do not map to bytes one to one.
  for (char16_t c : literal)
    if (c >= 0xD800 && c <= 0xDFFF) literal = {};
  if (literal.empty()) return {};
  indexes::towtf8(literal, key.bytes);
  for (char& b : key.bytes)
    if (isupper(uint8_t(b))) b = char(b + 0x20);
  return key;
}

void findall(std::string_view text, std::string_view key,
             const std::function<size_t(size_t)>& visit) {
  if (key.empty()) return;
  literalscan<char> scan;
  scan.assign(key, /*fold=*/true);
  for (size_t at = 0; (at = scan.find(text.data(), text.size(), at)) != scan.npos;)
    at = std::max(visit(at), at + 1);
}

std::vector<uint64_t> matchingbits(const indexes::nametable& table, const widesearch* test,
                                   const literalkey& key, const cancelflag* cancel,
                                   matchfailures* failures) {
  std::vector<uint64_t> bits;
  std::u16string name;
  runtime::meter cost(cancel);  // the matching's time, on this thread, is the call's
  table.read([&](const indexes::nametable::snapshot& s) {
    // A record found by its name and by an alias, or by two aliases, is one bit.
    bits.assign((s.records + 63) / 64, 0);
    const auto mark = [&](int64_t record) {
      if (record >= 0 && uint64_t(record) < s.records)
        bits[size_t(record) / 64] |= uint64_t{1} << (record % 64);
    };
    // text: the name or alias that ends at the zero byte found.
    const auto passes = [&](std::string_view text) {
      if (!test) return true;
      indexes::fromwtf8(text, name);
      runtime::meter::worked(name.size());  // a stop is seen by the loop's cancel test
      scanstate state;
      bool found = test->find(name.data(), uint32_t(name.size()), state, false) != -1;
      if (failures) failures->note(state);
      return found;
    };
    const std::string_view arena = s.arena;
    if (!key.bytes.empty()) {
      findall(arena, key.bytes, [&](size_t at) -> size_t {
        const char* zero =
            static_cast<const char*>(memchr(arena.data() + at, 0, arena.size() - at));
        if (!zero) return arena.size();
        const size_t end = size_t(zero - arena.data());
        const int64_t record = s.owner(end);
        if (record >= 0 && (key.decides || passes(s.nameat(end, uint64_t(record))))) mark(record);
        return end + 1 + indexes::nametable::headerbytes;
      });
      return;
    }
    size_t visited = 0;
    for (size_t at = 1; at < arena.size();) {
      const char* zero = static_cast<const char*>(memchr(arena.data() + at, 0, arena.size() - at));
      if (!zero) break;
      const size_t end = size_t(zero - arena.data());
      const int64_t record = s.owner(end);
      // Walking name by name, the text begins at at: no need to look for its start.
      if (record >= 0 && passes(arena.substr(at, end - at))) mark(record);
      at = end + 1 + indexes::nametable::headerbytes;
      if ((++visited & 0xFFFF) == 0 && cancel && cancel->isset()) return;
    }
  });
  return bits;
}

namespace {

// The first record at or after from whose bit is set; SIZE_MAX when none is.
size_t nextset(const std::vector<uint64_t>& bits, size_t from) {
  size_t word = from / 64;
  if (word >= bits.size()) return SIZE_MAX;
  uint64_t w = bits[word] & (~uint64_t{0} << (from % 64));
  while (w == 0) {
    if (++word >= bits.size()) return SIZE_MAX;
    w = bits[word];
  }
  return word * 64 + size_t(__builtin_ctzll(w));
}

}  // namespace

std::vector<uint32_t> matching(const indexes::nametable& table, const widesearch* test,
                               const literalkey& key, const cancelflag* cancel,
                               matchfailures* failures) {
  const std::vector<uint64_t> bits = matchingbits(table, test, key, cancel, failures);
  std::vector<uint32_t> hits;
  for (size_t r = nextset(bits, 0); r != SIZE_MAX; r = nextset(bits, r + 1))
    hits.push_back(uint32_t(r));
  return hits;
}

outcome indexsearch(forwarder& to, uint64_t serial, std::u16string_view scope,
                    std::u16string_view pattern, int32_t flags) {
  const std::u16string_view drive = scope.substr(0, 2);
  outcome out;
  std::unique_ptr<widesearch> test;
  if (!pattern.empty()) {
    chosen<widesearch> compiled = choosename(flags, std::u16string(pattern));
    if (!compiled.result.ok()) {
      out.result = {compiled.result.code(), "name pattern: " + compiled.result.message()};
      return out;
    }
    test = std::move(compiled.matcher);
  }
  // Only the drive's own index answers: another drive's volume may have the same serial.
  bool foreign = false;
  std::shared_ptr<indexes::openindex> ix = indexes::lookup(drive, serial, foreign);
  if (foreign) {
    out.result = {statuscode::failed, "the index of the drive's serial is another drive's"};
    return out;
  }
  out.ran = true;
  // Nothing is created here: a volume gets an index by a build alone. One being built holds
  // only the names read so far, which would pass for all of them.
  if (!ix || !ix->ready()) return out;
  const literalkey key = keyof(pattern, flags);
  const bool allrows = (flags & searchservice::flagallrows) != 0;
  const bool sizelessfolders = (flags & searchservice::flagnofoldersize) != 0;

  matchfailures failures;
  out.result = forward(to, forwardresults, "indexsearch", [&](platform::completionport& port) {
    // The hits are kept as bits, and their results put together a chunk at a time and sent as
    // the client takes them: a search of millions of names holds a bit a record and a backlog,
    // never all its results at once.
    const std::vector<uint64_t> hits =
        matchingbits(ix->names, test.get(), key, &to.cancel, &failures);
    std::u16string name;
    const size_t limit = allrows ? SIZE_MAX : size_t(searchservice::indexrows);
    size_t sent = 0;

    std::vector<uint32_t> ids;
    std::vector<found> rows;
    std::u16string text;
    pathmaker paths(drive);
    for (size_t next = nextset(hits, 0); next != SIZE_MAX && sent < limit && !to.cancel.isset();) {
      ids.clear();
      for (; next != SIZE_MAX && ids.size() < chunkrows; next = nextset(hits, next + 1))
        ids.push_back(uint32_t(next));
      // Past the backlog (or the budget of all searches) this waits for the client.
      if (!port.waitroom(backlog, runtime::iocp::roombytes())) break;
      rows.clear();
      text.clear();
      ix->names.read([&](const indexes::nametable::snapshot& s) {
        for (size_t i = 0; i < ids.size() && sent < limit; ++i) {
          const indexes::nametable::entry* e = s.find(ids[i]);
          if (!e) continue;  // deleted since it was found
          const size_t begin = text.size();
          text += paths.prefix(s, e->parent);
          const size_t offset = text.size() - begin;
          indexes::fromwtf8(s.name(*e), name);
          text += name;
          if (!ntfs::inscope(std::u16string_view(text).substr(begin), scope)) {
            text.resize(begin);
            continue;
          }
          ++sent;
          // A folder's size as the MFT search gives it: none, or 0.
          const int64_t size = !indexes::nametable::snapshot::folder(*e) ? int64_t(s.size(*e))
                               : sizelessfolders                         ? -1
                                                                         : 0;
          rows.push_back({int64_t(ids[i]), int64_t(e->parent), e->time(), size, int32_t(offset),
                          begin, text.size() - begin});
        }
      });
      batch b(&port);
      for (const found& r : rows)
        postresult(&port, serial, r.reference, r.parent, r.time, r.nameoffset,
                   std::u16string_view(text).substr(r.begin, r.length), r.size);
    }
    port.post({0, keyend, nullptr, 0});
  });
  if (out.result.ok()) out.result = failures.result();
  return out;
}

}  // namespace search

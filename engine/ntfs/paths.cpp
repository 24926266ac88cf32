#include "engine/ntfs/paths.h"

#include <algorithm>
#include <new>
#include <unordered_set>
#include <vector>

#include "engine/ntfs/filenames.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/volume.h"
#include "platform/log.h"

namespace ntfs {

namespace {

// Deeper than any path NTFS can hold (32767 UTF-16 units, two per level at least).
constexpr size_t maxdepth = 16384;
// The cache key of the orphan marker: record numbers have 48 bits, so no record has it.
constexpr uint64_t orphankey = uint64_t{1} << 48;

// A directory on a path contributes its longest name, the first in record order among equals:
// the long name rather than the DOS one, whichever comes first.
const names::filename& longest(const std::vector<names::filename>& names) {
  const names::filename* best = &names.front();
  for (const names::filename& f : names)
    if (f.length() > best->length()) best = &f;
  return *best;
}

}  // namespace

const dirprefix* pathcache::find(uint64_t record) const {
  const shard& s = of(record);
  platform::readlock lock(s.mu);
  auto it = s.map.find(record);
  return it == s.map.end() ? nullptr : &it->second;
}

const dirprefix* pathcache::insert(uint64_t record, dirprefix&& value) {
  shard& s = of(record);
  platform::writelock lock(s.mu);
  const size_t units = value.text.size();
  auto [it, added] = s.map.try_emplace(record, std::move(value));
  if (added) units_.fetch_add(units, std::memory_order_relaxed);
  return &it->second;
}

size_t pathcache::size() const {
  size_t n = 0;
  for (const shard& s : shards_) {
    platform::readlock lock(s.mu);
    n += s.map.size();
  }
  return n;
}

namespace {

dirprefix marker(ntfsvolume& v, std::u16string_view what) {
  dirprefix d;
  d.text = v.drive();
  d.text += what;
  d.length = d.text.size();
  d.unknown = true;
  return d;
}

// Writes the whole of p at the start of out, which has room for p.length units.
void whole(const dirprefix& p, char16_t* out) {
  for (const dirprefix* q = &p; q; q = q->up)
    std::copy(q->text.begin(), q->text.end(), out + (q->length - q->text.size()));
}

const dirprefix* climb(ntfsvolume& v, uint64_t dir);

// The entry that orphans hang from: the drive's "<orphan>" folder, made on first use.
const dirprefix* orphans(ntfsvolume& v) {
  pathcache& cache = v.paths();
  if (const dirprefix* p = cache.find(orphankey)) return p;
  dirprefix d;
  d.text = v.drive();
  d.text += u"\\<orphan>\\";
  d.length = d.text.size();
  return cache.insert(orphankey, std::move(d));
}

recordstate stateof(std::span<const uint8_t> record) {
  recordheader h;
  recordstate s;
  if (!ntfs::header(record, h)) return s;
  s.sequence = h.sequence;
  s.inuse = h.inuse();
  s.folder = h.isdirectory();
  s.checked = true;
  return s;
}

// Caches directory record under its parent's entry, named name: the parent's text and the name
// while the cache's text budget lasts, the name and a pointer to the parent after.
const dirprefix* extend(ntfsvolume& v, const dirprefix& parent, uint64_t record,
                        std::u16string name, const recordstate& state) {
  pathcache& cache = v.paths();
  dirprefix d;
  const size_t length = parent.length + name.size() + 1;
  if (parent.unknown) {
    d = parent;
  } else if (length > maxpath) {
    d = marker(v, u"<too long>\\");
  } else if (cache.units() + length <= cache.budget()) {
    d.text.resize(length);
    whole(parent, d.text.data());
    std::copy(name.begin(), name.end(), d.text.begin() + parent.length);
    d.text.back() = u'\\';
    d.length = length;
  } else {
    d.text = std::move(name);
    d.text += u'\\';
    d.up = &parent;
    d.length = length;
  }
  d.state = state;
  return cache.insert(record, std::move(d));
}

}  // namespace

void learn(ntfsvolume& v, uint64_t dir, const recordstate& state,
           const std::vector<names::filename>& names) {
  if (names.empty() || v.paths().find(dir)) return;
  const names::filename& f = longest(names);
  if (f.length() == 1 && f.unit(0) == u'.') return;  // the root: climb knows it
  try {
    const dirprefix* parent = parentof(v, f.parent);
    if (parent) extend(v, *parent, dir, f.text(), state);
  } catch (const std::bad_alloc&) {
    // Nothing is lost: a file below it climbs to it as it would have.
    logprintf("mft::learn: no memory for the path of record %llu\n",
              static_cast<unsigned long long>(dir));
  }
}

const dirprefix* prefixof(ntfsvolume& v, uint64_t dir) {
  if (const dirprefix* p = v.paths().find(dir)) return p;
  return climb(v, dir);
}

const dirprefix* parentof(ntfsvolume& v, uint64_t reference) {
  const dirprefix* p = prefixof(v, recordnumber(reference));
  if (!p || holds(p->state, sequence(reference))) return p;
  return orphans(v);
}

size_t assembleslow(ntfsvolume& v, const dirprefix& p, std::u16string_view name,
                    std::u16string& path) {
  if (p.length + name.size() > maxpath) {
    path = v.drive();
    path += u"<too long>\\";
  } else {
    path.resize(p.length);
    whole(p, path.data());
  }
  const size_t at = path.size();
  path.append(name);
  return at;
}

namespace {

const dirprefix* climb(ntfsvolume& v, uint64_t dir) {
  pathcache& cache = v.paths();

  // Climb until a cached directory, the root, a record that cannot be read or has no names,
  // a record already on the chain, or a broken link (a parent reference that does not hold for
  // the record it names); then cache the chain from the top down. Two threads may climb the
  // same chain at once: the first insertion of each directory wins and both use it.
  struct link {
    uint64_t record;
    std::u16string name;
    recordstate state;
  };
  std::vector<link> chain;
  std::vector<uint8_t> buffer(v.recordsize());
  namelist names;
  const dirprefix* above = nullptr;  // the cached directory the chain hangs from
  dirprefix top;                     // or the prefix of the record that ended the climb
  uint64_t cur = dir;
  uint16_t expected = 0;  // the sequence the chain's last link names cur by
  bool broken = false;    // the chain's last link names a record reused since: it is an orphan
  std::unordered_set<uint64_t> seen;  // the chain's records, once it is long
  for (;;) {
    bool loop = chain.size() < 32 ? std::any_of(chain.begin(), chain.end(),
                                                [&](const link& l) { return l.record == cur; })
                                  : seen.count(cur) != 0;
    if (loop || chain.size() >= maxdepth) {
      top = marker(v, u"<unknown>\\");
      break;
    }
    if (!readrecord(v, cur, buffer).ok()) {
      top.text = v.drive();
      top.length = top.text.size();
      break;
    }
    const recordstate state = stateof(buffer);
    // cur is not cached under this chain: a file below it that names it rightly climbs to it.
    if (!chain.empty() && !holds(state, expected)) {
      broken = true;
      break;
    }
    attributemap map = attributes::get(buffer);
    if (!filenames(v, cur, map, names)) {
      top = marker(v, u"<unknown>\\");
      top.state = state;
      break;
    }
    const names::filename& f = longest(names.names);
    if (f.length() == 1 && f.unit(0) == u'.') {
      top.text = v.drive() + u"\\";
      top.length = top.text.size();
      top.state = state;
      break;
    }
    chain.push_back({cur, f.text(), state});
    if (chain.size() == 32)
      for (const link& l : chain) seen.insert(l.record);
    else if (chain.size() > 32)
      seen.insert(cur);
    cur = f.parentnumber();
    expected = sequence(f.parent);
    if ((above = cache.find(cur))) {
      if (!holds(above->state, expected)) above = orphans(v);
      break;
    }
  }

  // On a loop cur is on the chain already; caching it as unknown first gives it the value
  // the chain would give it anyway (its state unchecked: a loop says nothing of who is whom).
  const dirprefix* prefix = above ? above : broken ? orphans(v) : cache.insert(cur, std::move(top));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    prefix = extend(v, *prefix, it->record, std::move(it->name), it->state);
  return prefix;
}

}  // namespace

void construct(ntfsvolume& v, const names::filename& name, std::u16string& path, uint64_t& parent) {
  parent = name.parentnumber();
  const dirprefix* p = parentof(v, name.parent);
  if (!p) {
    path = v.drive() + u"<unknown>\\" + name.text();
    return;
  }
  assemble(v, *p, name.text(), path);
}

std::u16string construct(ntfsvolume& v, const names::filename& name, uint64_t* parent) {
  std::u16string path;
  uint64_t p;
  construct(v, name, path, p);
  if (parent) *parent = p;
  return path;
}

}  // namespace ntfs

// An enumeration of an in-memory volume (engine/ntfs/memvolume_test.h) as a search runs it:
// ntfs::findfiles with the search's pattern test and emitters on a port of the test's own, and
// what came taken off the port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/ntfs/memvolume_test.h"
#include "engine/search/mftsearch.h"
#include "engine/search/stream.h"

namespace ntfs::memvol {

// What an enumeration posted to its port.
struct found {
  int64_t entry = 0;
  int64_t time = 0;
  int64_t size = 0;
  int32_t nameoffset = 0;
  std::u16string path;
};
struct outcome {
  std::vector<found> results;
  int64_t total = -1;
  int64_t steps = 0;  // records in all chunk steps
  int chunks = 0;
  bool ended = false;
  status compiled;    // of the query's patterns
  status enumerated;  // what findfiles returned
  const found* of(int64_t entry) const {
    for (const found& f : results)
      if (f.entry == entry) return &f;
    return nullptr;
  }
};

// What a test asks of an enumeration: a search request's patterns, flags and cancel flag.
struct query {
  std::u16string name;
  std::string content;
  int32_t flags = 0;
  const search::cancelflag* cancel = nullptr;
};

// Runs ntfs::findfiles with the search's test and emitters on a port of its own and takes off
// what came.
inline outcome enumerate(ntfs::ntfsvolume& v, const query& q) {
  search::patterntest test;
  outcome o;
  o.compiled = test.compile(q.flags, q.name, q.content);
  platform::completionport port;
  o.enumerated = ntfs::findfiles(v, &port, search::searchrequest(test, q.flags, q.cancel));
  platform::packet p;
  while (port.pending() > 0 && port.get(p)) {
    if (p.key == search::keyend) {
      o.ended = true;
      continue;
    }
    auto* m = static_cast<search::message*>(p.context);
    if (p.key == search::keyresult)
      o.results.push_back({m->entry, m->time, m->size, m->nameoffset, std::u16string(m->path())});
    else if (p.key == search::keytotal)
      o.total = m->total;
    else if (p.key == search::keystep)
      o.steps += m->step, ++o.chunks;
    search::message::free(m);
  }
  return o;
}

}  // namespace ntfs::memvol

// The index search: a name search answered from a volume's open index instead of its MFT,
// with the same matchers, so that a pattern gives the same names either way (apart from how
// fresh the index is). Results carry full paths rebuilt through the parents the index holds,
// so that they look like an MFT search's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/names.h"
#include "engine/search/matcher.h"
#include "engine/search/stream.h"

namespace search {

// Searches the index of the volume with this serial; scope is the search path ("C:", or
// "C:\\Users" for the paths that begin with it, as the MFT search takes it), whose drive
// begins every path. Without flagallrows at most indexrows results, the lowest record numbers
// first. A volume without an open, whole index gives no results and nothing is created. Fails
// before anything is sent for a pattern that cannot be used (badpattern), and when the
// serial's index belongs to another drive (failed).
outcome indexsearch(forwarder& to, uint64_t serial, std::u16string_view scope,
                    std::u16string_view pattern, int32_t flags);

// A literal that every name matching the pattern contains, as the index's names are stored
// (WTF-8, A-Z folded to a-z), and whether finding it decides the match by itself; empty when
// the pattern has none to offer (a regular expression, several terms, only wildcards). For
// the search and its tests.
struct literalkey {
  std::string bytes;
  bool decides = false;
};
literalkey keyof(std::u16string_view pattern, int32_t flags);

// Offsets in text where key is found, A-Z folded as the matchers fold; visit returns the offset
// to go on from (past the name it was found in) or text.size() to stop.
void findall(std::string_view text, std::string_view key,
             const std::function<size_t(size_t)>& visit);

class widesearch;

// The record numbers of the names in table that test passes (every name when test is null),
// ascending, found through key when it has one: what an index search reports before its paths
// are put together. Stops early once cancel is set. A name that could not be tested to the end
// is noted in failures (when given).
std::vector<uint32_t> matching(const indexes::nametable& table, const widesearch* test,
                               const literalkey& key, const cancelflag* cancel,
                               matchfailures* failures = nullptr);
// The same as one bit per record number (bit r of word r / 64): what a search keeps of its
// hits while it sends them, an eighth of a byte a record however many match.
std::vector<uint64_t> matchingbits(const indexes::nametable& table, const widesearch* test,
                                   const literalkey& key, const cancelflag* cancel,
                                   matchfailures* failures = nullptr);

}  // namespace search

// Run lists: where a non-resident attribute's clusters lie on the volume.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ntfs {

namespace attributes {
struct attribute;
}

// One run: length clusters from vcn on, at lcn on the volume, or a hole (sparse run: no clusters
// on disk, reads as zeros).
struct run {
  static constexpr uint64_t hole = ~uint64_t{0};
  uint64_t vcn = 0;
  uint64_t length = 0;  // never 0
  uint64_t lcn = 0;     // absolute: the run list's deltas are summed while decoding

  bool sparse() const { return lcn == hole; }
  bool operator==(const run&) const = default;
};

// The runs of one attribute (or of several VCN extents of it, appended in VCN order), each
// starting where the one before ends, sorted by VCN: [firstvcn, endvcn) is mapped without gaps,
// holes included. The vector's capacity survives clear(), so a map reused across records stops
// allocating once it has grown to the longest list.
class runmap {
 public:
  bool empty() const { return runs_.empty(); }
  size_t size() const { return runs_.size(); }
  std::span<const ntfs::run> runs() const { return runs_; }
  auto begin() const { return runs_.begin(); }
  auto end() const { return runs_.end(); }
  uint64_t firstvcn() const { return first_; }
  // One past the last mapped VCN (firstvcn when empty).
  uint64_t endvcn() const {
    return runs_.empty() ? first_ : runs_.back().vcn + runs_.back().length;
  }
  // The ntfs::run that maps vcn, or null when vcn lies outside [firstvcn, endvcn). O(log runs).
  const ntfs::run* find(uint64_t vcn) const;
  void clear() {
    runs_.clear();
    first_ = 0;
  }
  // Decodes the ntfs::run list of the extent [firstvcn, lastvcn] and appends its runs (see
  // ntfs::dataruns for the rules). firstvcn must be endvcn() unless the map is empty. False, with
  // the map unchanged, when it is not or the list is malformed.
  bool extend(std::span<const uint8_t> list, uint64_t firstvcn, uint64_t lastvcn);

 private:
  std::vector<ntfs::run> runs_;
  uint64_t first_ = 0;
};

// Decodes the run list of a non-resident attribute into out (cleared first), from its first VCN
// until its last VCN is covered or the list's 0x00 end byte comes first (the map then ends
// early: compare endvcn() with lastvcn + 1). An attribute whose last VCN lies below its first
// (an empty stream) decodes to no runs. Sparse runs become holes and decoding goes on after them.
// Returns false, with out empty, for a resident attribute or a malformed list: a header nibble out
// of range (length bytes 0 or above 8, offset bytes above 8), a run of 0 clusters, a VCN or LCN
// beyond 2^63 or below 0, or bytes that end before the list does. Nothing is read outside
// a.runlist.
bool dataruns(const attributes::attribute& a, runmap& out);
// Appends the runs of a further extent of the same attribute: a's first VCN must be out's end
// VCN (any VCN when out is empty). Each extent's deltas start again from LCN 0. False, with out
// unchanged, when the extent does not follow on or its list is malformed.
bool appendruns(const attributes::attribute& a, runmap& out);
// The same on raw run-list bytes.
bool decoderuns(std::span<const uint8_t> list, uint64_t firstvcn, uint64_t lastvcn, runmap& out);

// The LCN of vcn, or all ones (ntfs::run::hole) when vcn is not mapped or lies in a hole.
uint64_t lcnof(const runmap& map, uint64_t vcn);

// The VCN at which the first run that shares a cluster with an earlier run (in VCN order)
// begins; endvcn() when no two runs share one. Holes share nothing. The file system never
// gives one cluster twice, so a map is used only up to there: a run list that names the same
// clusters over and over would otherwise be read over and over. O(runs log runs); firstvcn()
// when there is no memory to tell.
uint64_t distinctend(const runmap& map);

}  // namespace ntfs

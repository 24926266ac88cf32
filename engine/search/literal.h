// A literal key found in text without a regular-expression engine: the name matchers' literal
// and wildcard terms (UTF-16 units) and the in-memory index's scan of its name arena (WTF-8
// bytes) both search with it.
//
// Each unit of the key compares exactly, or with A-Z folded onto a-z (the only folding names
// know: no other letter folds, whatever its script), or matches any unit (a wildcard '?').
// A search tests the key's two rarest units at every position with SIMD compares (AVX2 where the
// processor has it, else SSE2), so that few positions need the whole key compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

namespace search {

template <class unit>
class literalscan {
  static_assert(std::is_same_v<unit, char> || std::is_same_v<unit, char16_t>);

 public:
  using lane = std::conditional_t<sizeof(unit) == 1, uint8_t, uint16_t>;
  static constexpr size_t npos = SIZE_MAX;

  // The key; fold makes A-Z and a-z one; a unit of the key equal to any (when not -1) matches
  // any unit. Throws bad_alloc.
  void assign(std::basic_string_view<unit> key, bool fold, int32_t any = -1);

  size_t size() const { return key_.size(); }
  // Whether the key is at p, which holds at least size() units.
  bool at(const unit* p) const { return headat(p, key_.size()); }
  // Whether the key's first k units (k <= size()) are at p.
  bool headat(const unit* p, size_t k) const {
    for (size_t j = 0; j < k; ++j)
      if ((lane(p[j]) | mask_[j]) != key_[j]) return false;
    return true;
  }
  // The first offset at or after from where the whole key lies in the n units at text; npos
  // when there is none. An empty key is found at from (when from <= n).
  size_t find(const unit* text, size_t n, size_t from = 0) const;

 private:
  // Per unit, what a subject unit is or-ed with before it is compared to key_: 0x20 for a
  // folded letter, all ones for a position that matches anything (key_ all ones too), else 0.
  std::vector<lane> key_, mask_;
  size_t p1_ = 0, p2_ = 0;  // the positions tested first (p1_ == p2_ with one to test)
  bool probes_ = false;     // false: every position matches anything
};

extern template class literalscan<char>;
extern template class literalscan<char16_t>;

}  // namespace search

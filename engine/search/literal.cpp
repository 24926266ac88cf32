#include "engine/search/literal.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace search {

namespace {

// How common a unit is in file names, roughly (higher: more common), A-Z counted as a-z.
int commonness(uint32_t u, bool wide) {
  if (u >= 'A' && u <= 'Z') u += 0x20;
  static constexpr const char* bycount = "eaoirtnsl_.0 12c-dmpu3g456789hbfyvwkxjqz";
  if (u > 0 && u < 0x80) {
    if (const char* at = strchr(bycount, int(u))) return 100 - int(at - bycount);
    return 10;
  }
  if (wide) return 20;
  // UTF-8 continuation bytes: every non-ASCII character has some.
  if (u >= 0x80 && u < 0xC0) return 50;
  return 10;
}

#if defined(__x86_64__)
const bool hasavx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// The two units every position is tested on first, as the block loops take them.
template <class lane>
struct probe {
  const lane* base;
  size_t p1, p2;
  lane k1, k2;  // the key's units there
  lane m1, m2;  // what a subject unit is or-ed with before the compare
};

#if defined(__SSE2__)
template <class lane>
__m128i splat16(lane v) {
  if constexpr (sizeof(lane) == 1)
    return _mm_set1_epi8(char(v));
  else
    return _mm_set1_epi16(int16_t(v));
}

template <class lane>
__m128i equal16(__m128i a, __m128i b) {
  if constexpr (sizeof(lane) == 1)
    return _mm_cmpeq_epi8(a, b);
  else
    return _mm_cmpeq_epi16(a, b);
}

// The bits of the positions at..at+15/sizeof(lane) whose probe units match (two bits a unit
// for 16-bit lanes).
template <class lane>
inline __attribute__((always_inline)) uint32_t hits16(const probe<lane>& p, size_t at) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.base + at + p.p1));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p.base + at + p.p2));
  const __m128i hit = _mm_and_si128(equal16<lane>(_mm_or_si128(a, splat16(p.m1)), splat16(p.k1)),
                                    equal16<lane>(_mm_or_si128(b, splat16(p.m2)), splat16(p.k2)));
  return uint32_t(_mm_movemask_epi8(hit));
}

// The first position of bits (block at start) at or after from whose key is whole, or npos.
template <class lane, class W>
inline __attribute__((always_inline)) size_t firstwhole(uint32_t bits, size_t start, size_t from,
                                                        W&& whole) {
  if constexpr (sizeof(lane) == 2) bits &= 0x55555555u;  // one bit a unit
  if (from > start) bits &= ~uint32_t(0) << ((from - start) * sizeof(lane));
  for (; bits; bits &= bits - 1) {
    const size_t at = start + size_t(__builtin_ctz(bits)) / sizeof(lane);
    if (whole(at)) return at;
  }
  return SIZE_MAX;
}

// The positions of [i, count) a block of per at a time (hits(at) gives a block's bits); the last
// block, when there are enough positions for one, overlaps the one before it rather than leave
// a scalar tail. i is left where the scalar loop goes on. Returns the first position whose key
// is whole, or npos.
template <class lane, size_t per, class H, class W>
inline __attribute__((always_inline)) size_t blocks(size_t& i, size_t count, H&& hits, W&& whole) {
  for (; i + per <= count; i += per)
    if (const size_t at = firstwhole<lane>(hits(i), i, i, whole); at != SIZE_MAX) return at;
  if (i < count && count >= per) {
    const size_t start = count - per;
    const size_t at = firstwhole<lane>(hits(start), start, i, whole);
    i = count;
    return at;
  }
  return SIZE_MAX;
}

template <class lane, class W>
inline __attribute__((always_inline)) size_t blocks16(const probe<lane>& p, size_t& i, size_t count,
                                                      W&& whole) {
  return blocks<lane, 16 / sizeof(lane)>(
      i, count, [&](size_t at) { return hits16(p, at); }, whole);
}
#endif

#if defined(__x86_64__)
template <class lane>
__attribute__((target("avx2"))) __m256i splat32(lane v) {
  if constexpr (sizeof(lane) == 1)
    return _mm256_set1_epi8(char(v));
  else
    return _mm256_set1_epi16(int16_t(v));
}

template <class lane>
__attribute__((target("avx2"))) __m256i equal32(__m256i a, __m256i b) {
  if constexpr (sizeof(lane) == 1)
    return _mm256_cmpeq_epi8(a, b);
  else
    return _mm256_cmpeq_epi16(a, b);
}

template <class lane>
inline __attribute__((target("avx2"), always_inline)) uint32_t hits32(const probe<lane>& p,
                                                                      size_t at) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.base + at + p.p1));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.base + at + p.p2));
  const __m256i hit =
      _mm256_and_si256(equal32<lane>(_mm256_or_si256(a, splat32(p.m1)), splat32(p.k1)),
                       equal32<lane>(_mm256_or_si256(b, splat32(p.m2)), splat32(p.k2)));
  return uint32_t(_mm256_movemask_epi8(hit));
}

// blocks16 32 bytes at a time, for at least a block of positions.
template <class lane, class W>
__attribute__((target("avx2"))) size_t blocks32(const probe<lane>& p, size_t& i, size_t count,
                                                W&& whole) {
  constexpr size_t per = 32 / sizeof(lane);
  return blocks<lane, per>(
      i, count, [&](size_t at) __attribute__((target("avx2"))) { return hits32(p, at); }, whole);
}
#endif

}  // namespace

template <class unit>
void literalscan<unit>::assign(std::basic_string_view<unit> key, bool fold, int32_t any) {
  key_.resize(key.size());
  mask_.resize(key.size());
  probes_ = false;
  p1_ = p2_ = 0;
  for (size_t j = 0; j < key.size(); ++j) {
    lane k = lane(key[j]);
    if (any >= 0 && k == lane(any)) {
      key_[j] = mask_[j] = lane(~lane(0));
      continue;
    }
    if (fold && k >= 'A' && k <= 'Z') k = lane(k + 0x20);
    key_[j] = k;
    mask_[j] = fold && k >= 'a' && k <= 'z' ? lane(0x20) : lane(0);
  }
  // The rarest unit, then the rarest of the others (the same one when there is one to test).
  const bool wide = sizeof(unit) == 2;
  const auto tested = [&](size_t j) { return mask_[j] != lane(~lane(0)); };
  for (size_t j = 0; j < key_.size(); ++j) {
    if (!tested(j)) continue;
    if (!probes_ || commonness(key_[j], wide) < commonness(key_[p1_], wide)) p1_ = j;
    probes_ = true;
  }
  p2_ = p1_;
  for (size_t j = 0; j < key_.size(); ++j) {
    if (j == p1_ || !tested(j)) continue;
    if (p2_ == p1_ || commonness(key_[j], wide) < commonness(key_[p2_], wide)) p2_ = j;
  }
}

template <class unit>
size_t literalscan<unit>::find(const unit* text, size_t n, size_t from) const {
  const size_t len = key_.size();
  if (n < len || from > n - len) return npos;
  if (!probes_) return from;
  const size_t count = n - len + 1;  // positions the key may start at
  const probe<lane> p{
      reinterpret_cast<const lane*>(text), p1_, p2_, key_[p1_], key_[p2_], mask_[p1_], mask_[p2_]};
  const auto whole = [&](size_t at) { return this->at(text + at); };
  size_t i = from;
#if defined(__x86_64__)
  // Most names are shorter than an AVX2 block of positions: those go no further than SSE2.
  if (const size_t at = hasavx2 && count >= 32 / sizeof(lane) ? blocks32(p, i, count, whole)
                                                              : blocks16(p, i, count, whole);
      at != npos)
    return at;
#elif defined(__SSE2__)
  if (const size_t at = blocks16(p, i, count, whole); at != npos) return at;
#endif
  for (; i < count; ++i)
    if ((p.base[i + p.p1] | p.m1) == p.k1 && (p.base[i + p.p2] | p.m2) == p.k2 && whole(i))
      return i;
  return npos;
}

template class literalscan<char>;
template class literalscan<char16_t>;

}  // namespace search

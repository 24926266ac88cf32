#include "engine/search/literal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace search {

namespace {

// Where key is first found at or after from, one position at a time: A-Z folded when fold,
// any unit where the key holds any.
template <class unit>
size_t plainfind(std::basic_string_view<unit> text, std::basic_string_view<unit> key, bool fold,
                 int32_t any, size_t from) {
  const auto lower = [&](uint32_t c) { return fold && c >= 'A' && c <= 'Z' ? c + 0x20 : c; };
  using lane = typename search::literalscan<unit>::lane;
  for (size_t at = from; at + key.size() <= text.size(); ++at) {
    size_t j = 0;
    while (j < key.size() && ((any >= 0 && lane(key[j]) == lane(any)) ||
                              lower(lane(text[at + j])) == lower(lane(key[j]))))
      ++j;
    if (j == key.size()) return at;
  }
  return search::literalscan<unit>::npos;
}

// Every position of texts of every length up to past two AVX2 blocks, keys up to longer than
// one, from every start: the block loops, their overlapping last block and the scalar rest
// must find what a plain search finds, in bytes and in UTF-16 units alike.
template <class unit>
void agreeswithaplainsearch(std::basic_string_view<unit> alphabet) {
  std::mt19937 random(7);
  auto pick = [&](size_t n) {
    std::basic_string<unit> s;
    for (size_t i = 0; i < n; i++) s.push_back(alphabet[random() % alphabet.size()]);
    return s;
  };
  size_t found = 0, tried = 0;
  for (int round = 0; round < 4000; round++) {
    const size_t keylength = random() % 40;
    std::basic_string<unit> key = pick(keylength);
    const bool fold = round % 3 != 0;
    const int32_t any = round % 4 == 0 ? int32_t(uint16_t(alphabet[0])) : -1;
    std::basic_string<unit> text = pick(random() % 80);
    // A copy of the key (in the other case) somewhere, most rounds.
    if (round % 5 && text.size() >= key.size()) {
      std::basic_string<unit> copy = key;
      for (auto& c : copy)
        if (c >= 'a' && c <= 'z' && random() % 2) c = unit(c - 0x20);
      text.replace(random() % (text.size() - key.size() + 1), key.size(), copy);
    }
    search::literalscan<unit> scan;
    scan.assign(key, fold, any);
    for (size_t from = 0; from <= text.size() + 1; from++) {
      const size_t expected = plainfind<unit>(text, key, fold, any, from);
      ASSERT_EQ(scan.find(text.data(), text.size(), from), expected)
          << "round " << round << " from " << from << " key length " << key.size()
          << " text length " << text.size();
      found += expected != scan.npos;
      ++tried;
    }
  }
  EXPECT_GT(found, tried / 10);
  EXPECT_LT(found, tried - tried / 10);
}

TEST(literalscan, BytesAgreeWithAPlainSearch) {
  agreeswithaplainsearch<char>("aAbBzZ_\x80\xC3\xA9\xFF?");
}

TEST(literalscan, UnitsAgreeWithAPlainSearch) {
  // A-Z with high bytes set, and units whose low byte is a letter, must not fold.
  agreeswithaplainsearch<char16_t>(u"aAbBzZ_\u0141\u0161\u212A\xD83D\xFFFF?");
}

}  // namespace

}  // namespace search

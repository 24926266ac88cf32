// The name matchers that search literals and wildcards without the DFA, checked against the DFA
// itself run on the same pattern's translation: the unit tests and the fuzz target share this.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/search/matcher.h"

namespace search {

class namediff {
 public:
  // flags as choosename takes them (0 literal, 4 wildcard).
  namediff(int32_t flags, std::u16string pattern)
      : wildcard_((flags & 4) != 0), feeds_(pattern.find(u'\n') != pattern.npos) {
    const bool wildcard = wildcard_;
    chosen<widesearch> fast = choosename(flags, pattern);
    fast_ = std::move(fast.matcher);
    fastcompiled_ = fast.result;
    empty_ = pattern.empty();
    dfa_ = std::make_unique<wideregex>();
    // The translation as the literal and wildcard matchers compile it.
    if (!pattern.empty() && !fastcompiled_.ok() && fastcompiled_.code() == statuscode::badpattern)
      return;  // only ';': refused before anything is translated
    dfacompiled_ = dfa_->compile(translate(pattern, wildcard, /*anchored=*/wildcard));
  }

  // Empty when both compiled alike, else what differs.
  std::string compiled() const {
    if (empty_) return "";  // nothing to test
    if (fastcompiled_.ok() == dfacompiled_.ok() || fastcompiled_.code() == statuscode::badpattern)
      return "";
    return "compiled: " + fastcompiled_.message() + " against " + dfacompiled_.message();
  }

  // Empty when both give the same answer for name: the same offset in one piece, and whether a
  // match is found when the name comes in the pieces that cuts (ascending offsets) make. A name
  // the DFA could not finish (its workspace ran out) proves nothing.
  //
  // A DFA run that ends in a partial match reports no match, even when a later-starting term
  // matched whole ("reports;port" in "myreport"). For literals without a line feed, a line feed
  // after the name ends every partial match and adds no whole one, so the DFA is asked again
  // with one: then it answers for the name as it is.
  std::string compare(std::u16string_view name, const std::vector<size_t>& cuts = {}) const {
    if (!fast_ || !fastcompiled_.ok()) return "";
    const bool settle = !wildcard_ && !feeds_;
    scanstate a, b;
    const int32_t fast = fast_->find(name.data(), uint32_t(name.size()), a, false);
    int32_t dfa = dfa_->find(name.data(), uint32_t(name.size()), b, false);
    if (dfa == -1 && b.partial && settle)
      dfa = dfa_->find(std::u16string(name).append(u"\n").data(), uint32_t(name.size() + 1), b,
                       false);
    if (b.failure == 0 && fast != dfa)
      return "whole name: " + std::to_string(fast) + " against " + std::to_string(dfa);
    if (cuts.empty()) return "";
    // Both sides alike: past the bridge the DFA takes the name on the fast side too.
    scanstate c, d;
    bool fastpieces = inpieces(*fast_, name, cuts, c);
    bool dfapieces = inpieces(*dfa_, name, cuts, d);
    if (!fastpieces && c.partial && settle)
      fastpieces = fast_->find(u"\n", 1, c, /*continued=*/true) != -1;
    if (!dfapieces && d.partial && settle)
      dfapieces = dfa_->find(u"\n", 1, d, /*continued=*/true) != -1;
    if (d.failure == 0 && fastpieces != dfapieces)
      return std::string("in ") + std::to_string(cuts.size() + 1) +
             " pieces: " + (fastpieces ? "found" : "none") + " against " +
             (dfapieces ? "found" : "none");
    return "";
  }

 private:
  static bool inpieces(const widesearch& m, std::u16string_view name,
                       const std::vector<size_t>& cuts, scanstate& state) {
    size_t from = 0;
    for (size_t i = 0; i <= cuts.size(); ++i) {
      const size_t to =
          std::max(from, i < cuts.size() ? std::min(cuts[i], name.size()) : name.size());
      // Each piece from a buffer of its own, as a reader's would be.
      const std::u16string piece(name.substr(from, to - from));
      if (m.find(piece.data(), uint32_t(piece.size()), state, i > 0) != -1) return true;
      from = to;
    }
    return false;
  }

  bool wildcard_, feeds_, empty_;
  std::unique_ptr<widesearch> fast_;
  std::unique_ptr<wideregex> dfa_;
  status fastcompiled_, dfacompiled_;
};

}  // namespace search

// Text matchers: file names (UTF-16) and file content (bytes) against the user's patterns.
//
// Two families of one contract (textsearch) over one compiled expression. The narrow family
// runs over 8-bit content, the wide family over UTF-16 names. In each, `regex` compiles the pattern
// unchanged, `glob` and `substring` translate a wildcard pattern or a literal text into a regular
// expression first (see translate). Matching is a DFA scan, so a match may begin in one piece of a
// subject and end in a later one. A name's literal and wildcard patterns are compiled so too, but
// searched without the DFA (see literalscan), with the same answers: the DFA then only takes a name
// that comes in pieces longer together than the state's bridge.
//
// Threads: a compiled matcher is read-only; any number of threads may call find on it at once,
// each with its own scanstate. compile must finish before the matcher is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/status.h"

struct pcre2_real_code_8;
struct pcre2_real_code_16;

namespace search {

class namekeys;

// The caller's state for one subject: one per file name, or one per content stream examined in
// pieces. Constructing one costs nothing (the buffers are left uninitialised), so a fresh state
// per file name is cheap.
struct scanstate {
  // DFA workspace. Each alternative of a pattern costs about 18 ints at once, so a hundred
  // would fail every wildcard list of five or more terms; a thousand covers about fifty.
  static constexpr int workspacesize = 1000;
  // Holds the open end of a partial match for the next piece (see find).
  static constexpr size_t bridgebytes = 4096;

  scanstate() {}

  // True when the last find on this subject ended in a partial match. A name's wildcard
  // pattern, which is searched in the whole name, sets it whenever a name gave no match: a
  // later piece may still complete one.
  bool partial = false;
  // PCRE2's error when a find on this subject could not complete a match (the workspace ran
  // out: too many alternatives open at once; or a match went past the limits every match has,
  // on its internal calls, depth and memory) and so gave -1 without knowing; 0 otherwise.
  int failure = 0;

  // The rest belongs to the matchers.
  bool restart = false;  // the open match is carried in workspace, too long for the bridge
  bool bol = false;      // bridge[0] is the first unit of the subject
  uint32_t tail = 0;     // units of the open match (with its lookbehind context) in bridge
  uint32_t context = 0;  // units of lookbehind context in front of it
  bool whole = false;    // searched whole: what a later piece needs of the name is in bridge
  int workspace[workspacesize];
  char16_t bridge[bridgebytes / sizeof(char16_t)];
};

// A compiled regular expression over units of one width: 8-bit content (ch char, subjects of
// uint8_t) or UTF-16 names (ch char16_t). What the matchers of both families hold.
template <class ch>
class expression {
 public:
  using unit = std::conditional_t<std::is_same_v<ch, char>, uint8_t, char16_t>;

  expression() = default;
  expression(const expression&) = delete;
  expression& operator=(const expression&) = delete;
  ~expression() { drop(); }

  // pattern compiled with PCRE2's options; the outcome as the matchers' compile says it.
  status compile(std::basic_string_view<ch> pattern, uint32_t options);
  // The translation (see translate) of a wildcard pattern (wildcard) or a literal, compiled;
  // the outcome without an offset, which would be one in the translation.
  status compileterms(std::basic_string_view<ch> pattern, bool wildcard, bool anchored,
                      uint32_t options);
  // Drops what was compiled: every find then gives -1.
  void drop();
  bool compiled() const { return code_ != nullptr; }
  int32_t find(const unit* subject, uint32_t length, scanstate& state, bool continued) const;

 private:
  using code = std::conditional_t<std::is_same_v<ch, char>, pcre2_real_code_8, pcre2_real_code_16>;
  code* code_ = nullptr;     // null until a pattern compiled
  uint32_t lookbehind_ = 0;  // units a match may look back before its start
};

// A matcher over units of one width, as expression's: the one contract of both families.
template <class ch>
class textsearch {
 public:
  using unit = typename expression<ch>::unit;

  textsearch() = default;
  textsearch(const textsearch&) = delete;
  textsearch& operator=(const textsearch&) = delete;
  virtual ~textsearch() = default;

  // Fine when the pattern compiled and can be matched; otherwise toolarge when it compiles to
  // more than PCRE2's code can hold, badpattern with PCRE2's reason
  // and the offset in the pattern (a back-reference, \K or a backtracking verb compiles but
  // cannot be run by the DFA matcher, and fails here too), or nomemory. After a failure every
  // find returns -1.
  virtual status compile(std::basic_string<ch> pattern) = 0;
  // Looks for a match in one piece of a subject. continued is false for the first piece (and
  // for a subject in one piece) and true for every later piece of the same subject, with the
  // same state. Returns the offset in this piece where the match starts (0 when it began in an
  // earlier piece), or -1: no match, a partial match open at the end of the piece (state.partial
  // is then set), or nothing compiled. A caller stops at the first piece that does not give -1.
  virtual int32_t find(const unit* subject, uint32_t length, scanstate& state,
                       bool continued) const = 0;
};

// Matchers over 8-bit content.
class narrowsearch : public textsearch<char> {};

// A regular expression, compiled unchanged: ungreedy, case-sensitive, "." never matches a line
// feed.
class regex : public narrowsearch {
 public:
  status compile(std::string pattern) override;
  int32_t find(const uint8_t* subject, uint32_t length, scanstate& state,
               bool continued) const final;

 protected:
  // The translation of a wildcard pattern or a literal, compiled.
  status compileterms(std::string_view pattern, bool wildcard);

 private:
  expression<char> code_;
};

// A wildcard pattern (';' separates terms, '*' any run, '?' one character), matched anywhere
// in the content. Empty terms are dropped; a pattern of nothing but ';' is a bad pattern.
class glob : public regex {
 public:
  status compile(std::string pattern) override;
};

// A literal text (';' separates terms, empty ones dropped, as glob), matched anywhere in the
// content.
class substring : public regex {
 public:
  status compile(std::string pattern) override;
};

// Matchers over UTF-16 names, in UTF-16 code units.
class widesearch : public textsearch<char16_t> {};

// A regular expression, compiled unchanged: ungreedy, and A-Z fold to a-z (no other letter
// folds; code units compare exactly).
class wideregex : public widesearch {
 public:
  wideregex();
  ~wideregex() override;
  status compile(std::u16string pattern) override;
  int32_t find(const char16_t* subject, uint32_t length, scanstate& state,
               bool continued) const final;

 protected:
  // The translation of a wildcard pattern (anchored: it must match the whole name) or a
  // literal, compiled; then, unless its terms hold a line feed, the same pattern is searched
  // without the DFA.
  status compileterms(std::u16string_view pattern, bool wildcard);

 private:
  expression<char16_t> code_;
  std::unique_ptr<namekeys> keys_;  // null: the DFA searches
};

// A wildcard pattern that must match the whole name (terms as glob's).
class wideglob : public wideregex {
 public:
  status compile(std::u16string pattern) override;
};

// A literal text found anywhere in the name (terms as substring's).
class widesubstring : public wideregex {
 public:
  status compile(std::u16string pattern) override;
};

// The first match of a search that could not be completed, noted by any number of threads at
// once: a "no match" from such a find is not an answer, and the search must say so.
class matchfailures {
 public:
  void note(const scanstate& s) {
    int none = 0;
    if (s.failure) first_.compare_exchange_strong(none, s.failure, std::memory_order_relaxed);
  }
  // Fine; overbudget when a match hit one of the matcher's limits (see scanstate::failure);
  // otherwise unmatched with PCRE2's reason.
  status result() const;

 private:
  std::atomic<int> first_{0};
};

// Content is matched in slices of at most this many bytes: between two, the call's stop and
// budget are looked at (runtime::meter), so that no one piece, however large, holds a thread
// for longer than a slice takes: a fraction of a second for the costliest patterns the DFA
// matcher is given ("(.?.?){24}zzqq" runs at tens of microseconds a byte).
inline constexpr uint32_t slicebytes = 4096;

// find over one piece of content of any length, a slice at a time through the same state (a
// match across slices is found as one across pieces is); continued as find's, and set once the
// piece's first slice was searched. True when the content matched. Sets stopped, and returns
// false, when the call is to stop (cancelled, its client gone, its budget spent).
bool findsliced(const narrowsearch& matcher, const uint8_t* piece, uint32_t length,
                scanstate& state, bool& continued, bool& stopped);

// The regular expression for a literal text (wildcard false) or a wildcard pattern. Every
// regular-expression metacharacter is escaped; in a wildcard pattern '*' becomes ".*?" and '?'
// "." (one character, as in a shell). Terms separated by ';' become '(x)|(y)', empty terms
// dropped (an empty alternative would match everything); anchored encloses the result in
// "^...$" so that it must match the whole subject.
std::string translate(std::string_view pattern, bool wildcard, bool anchored);
std::u16string translate(std::u16string_view pattern, bool wildcard, bool anchored);

// A matcher, or why none.
template <class kind>
struct chosen {
  std::unique_ptr<kind> matcher;  // null when result is not fine, or the pattern is empty
  status result;
};

// The matchers of one search request, chosen by its flags (searchservice::searchflag):
// flagregex regular expressions, else flagwildcard wildcard patterns, else literal texts. No
// matcher and a fine result when the pattern is empty (the test then passes for every file);
// no matcher and why when it does not compile (badpattern, toolarge) or memory runs out.
chosen<widesearch> choosename(int32_t flags, std::u16string pattern);
chosen<narrowsearch> choosecontent(int32_t flags, std::string text);

}  // namespace search

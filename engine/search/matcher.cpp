#include "engine/search/matcher.h"

#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

#include "engine/runtime/cancel.h"
#include "engine/search/literal.h"
#include "rpc/patterns.h"
#include "rpc/searchservice.h"

namespace search {

// A name's literal or wildcard terms, searched with the answers the DFA gives their
// translation: units compare exactly but for A-Z folded onto a-z (the built-in tables, no UTF);
// a wildcard '?' is one unit and '*' any run of units, neither taking a line feed ('.' does not);
// a wildcard term must match the whole name, or all of it but a last line feed ("$" matches
// before one that ends the subject).
class namekeys {
 public:
  // Null when memory runs out, or when a term holds a line feed: such patterns stay with the
  // DFA.
  static std::unique_ptr<namekeys> make(std::u16string_view pattern, bool wildcard);
  // Where the leftmost match begins in the n units at s (a wildcard match begins at 0), or -1.
  int32_t find(const char16_t* s, size_t n) const;
  // Whether a later piece may still complete a match with the n units at s, which hold none:
  // for literals, when they end in the beginning of a term; a wildcard term may always.
  bool open(const char16_t* s, size_t n) const;

 private:
  struct term {
    // A literal term: one piece. A wildcard term: the pieces between its '*'s, the first and
    // the last kept even when empty, so that they are matched at the ends.
    std::vector<literalscan<char16_t>> pieces;
    bool star = false;  // holds a '*'
    size_t units = 0;   // of all pieces: the fewest units a match takes
    // A literal's units but its last, A-Z folded, one bit each by their low 6 bits: a name
    // whose last unit has no bit here cannot end in the beginning of the term.
    uint64_t heads = 0;
  };
  static uint64_t bit(char16_t u) {
    if (u >= u'A' && u <= u'Z') u = char16_t(u + 0x20);
    return uint64_t{1} << (u & 63);
  }
  // Whether the wildcard term matches the n units at s, as though '*' and '?' took line feeds.
  static bool matches(const term& t, const char16_t* s, size_t n);

  std::vector<term> terms_;
  bool wildcard_ = false;
};

std::unique_ptr<namekeys> namekeys::make(std::u16string_view pattern, bool wildcard) {
  std::unique_ptr<namekeys> keys(new (std::nothrow) namekeys);
  if (!keys) return nullptr;
  keys->wildcard_ = wildcard;
  try {
    for (size_t at = 0; at <= pattern.size();) {
      size_t stop = pattern.find(u';', at);
      if (stop == pattern.npos) stop = pattern.size();
      const std::u16string_view t = pattern.substr(at, stop - at);
      at = stop + 1;
      if (t.empty()) continue;  // dropped, as the translation drops it
      if (t.find(u'\n') != t.npos) return nullptr;
      term& made = keys->terms_.emplace_back();
      if (!wildcard) {
        made.pieces.emplace_back().assign(t, /*fold=*/true);
        made.units = t.size();
        for (size_t j = 0; j + 1 < t.size(); ++j) made.heads |= bit(t[j]);
        continue;
      }
      made.star = t.find(u'*') != t.npos;
      for (size_t p = 0; p <= t.size();) {
        size_t q = t.find(u'*', p);
        if (q == t.npos) q = t.size();
        const std::u16string_view piece = t.substr(p, q - p);
        if (!piece.empty() || p == 0 || q == t.size()) {
          made.pieces.emplace_back().assign(piece, /*fold=*/true, /*any=*/u'?');
          made.units += piece.size();
        }
        p = q + 1;
      }
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (keys->terms_.empty()) return nullptr;
  return keys;
}

bool namekeys::matches(const term& t, const char16_t* s, size_t n) {
  const literalscan<char16_t>& head = t.pieces.front();
  if (!t.star) return n == head.size() && head.at(s);
  if (n < t.units) return false;
  const literalscan<char16_t>& tail = t.pieces.back();
  if (!head.at(s) || !tail.at(s + n - tail.size())) return false;
  // Each piece between at its leftmost place: a later one then has the most room.
  size_t at = head.size();
  const size_t end = n - tail.size();
  for (size_t k = 1; k + 1 < t.pieces.size(); ++k) {
    const size_t found = t.pieces[k].find(s, end, at);
    if (found == literalscan<char16_t>::npos) return false;
    at = found + t.pieces[k].size();
  }
  return true;
}

bool namekeys::open(const char16_t* s, size_t n) const {
  if (wildcard_) return true;
  if (n == 0) return false;
  const uint64_t last = bit(s[n - 1]);
  for (const term& t : terms_) {
    if (!(t.heads & last)) continue;
    const literalscan<char16_t>& key = t.pieces.front();
    for (size_t k = std::min(key.size() - 1, n); k > 0; --k)
      if (key.headat(s + n - k, k)) return true;
  }
  return false;
}

int32_t namekeys::find(const char16_t* s, size_t n) const {
  if (!wildcard_) {
    size_t best = literalscan<char16_t>::npos;
    for (const term& t : terms_) best = std::min(best, t.pieces.front().find(s, n));
    return best == literalscan<char16_t>::npos ? -1 : int32_t(std::min<size_t>(best, INT32_MAX));
  }
  // No term holds a line feed, so one in the name is taken by nothing but the "$" before a
  // last one. Looked for only once a term matches.
  int feeds = -1;  // 0: none, 1: only the last unit, 2: another
  const auto where = [&] {
    if (feeds < 0) {
      const char16_t* lf = std::char_traits<char16_t>::find(s, n, u'\n');
      feeds = !lf ? 0 : lf == s + n - 1 ? 1 : 2;
    }
    return feeds;
  };
  for (const term& t : terms_)
    if (matches(t, s, n) && where() == 0) return 0;
  if (n > 0 && s[n - 1] == u'\n' && where() == 1)
    for (const term& t : terms_)
      if (matches(t, s, n - 1)) return 0;
  return -1;
}
namespace {

// What one DFA run may take. The DFA matcher's time grows with the subject, which the callers
// cut into slices; within a run, lookarounds and recursion call its internal matcher again
// for every open alternative at every character, and these bound that: the calls, their
// nesting, and the memory they take (in KiB). Past one, the run fails as a match that could
// not complete (overbudget). 200,000 calls is about fifty a byte of a slice: far more than a
// lookaround in an ordinary pattern takes.
constexpr uint32_t matchlimit = 200000;
constexpr uint32_t depthlimit = 1000;
constexpr uint32_t heaplimit = 16384;

// The shared match context of one width, made once and only read after (PCRE2 takes it
// non-const); null (no limits) only when memory ran out then.
template <class w>
typename w::context* limits() {
  static typename w::context* const made = w::newcontext();
  return made;
}

// The PCRE2 library of one code-unit width.
struct narrowunits {
  using unit = uint8_t;
  using code = pcre2_code_8;
  using data = pcre2_match_data_8;
  using context = pcre2_match_context_8;
  static data* newdata() { return pcre2_match_data_create_8(/*ovecsize=*/5, nullptr); }
  static void freedata(data* d) { pcre2_match_data_free_8(d); }
  static code* compile(const char* p, size_t n, uint32_t options, int* error, PCRE2_SIZE* offset) {
    return pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(p), n, options, error, offset, nullptr);
  }
  static context* newcontext() {
    context* c = pcre2_match_context_create_8(nullptr);
    if (c) {
      pcre2_set_match_limit_8(c, matchlimit);
      pcre2_set_depth_limit_8(c, depthlimit);
      pcre2_set_heap_limit_8(c, heaplimit);
    }
    return c;
  }
  static int dfa(const code* c, const unit* s, size_t n, size_t start, uint32_t options, data* d,
                 int* workspace, size_t count) {
    return pcre2_dfa_match_8(c, s, n, start, options, d, limits<narrowunits>(), workspace, count);
  }
  static PCRE2_SIZE* ovector(data* d) { return pcre2_get_ovector_pointer_8(d); }
  static int info(const code* c, uint32_t what, void* where) {
    return pcre2_pattern_info_8(c, what, where);
  }
  static void freecode(code* c) { pcre2_code_free_8(c); }
};

struct wideunits {
  using unit = char16_t;
  using code = pcre2_code_16;
  using data = pcre2_match_data_16;
  using context = pcre2_match_context_16;
  static data* newdata() { return pcre2_match_data_create_16(/*ovecsize=*/5, nullptr); }
  static void freedata(data* d) { pcre2_match_data_free_16(d); }
  static code* compile(const char16_t* p, size_t n, uint32_t options, int* error,
                       PCRE2_SIZE* offset) {
    return pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(p), n, options, error, offset, nullptr);
  }
  static context* newcontext() {
    context* c = pcre2_match_context_create_16(nullptr);
    if (c) {
      pcre2_set_match_limit_16(c, matchlimit);
      pcre2_set_depth_limit_16(c, depthlimit);
      pcre2_set_heap_limit_16(c, heaplimit);
    }
    return c;
  }
  static int dfa(const code* c, const unit* s, size_t n, size_t start, uint32_t options, data* d,
                 int* workspace, size_t count) {
    return pcre2_dfa_match_16(c, reinterpret_cast<PCRE2_SPTR16>(s), n, start, options, d,
                              limits<wideunits>(), workspace, count);
  }
  static PCRE2_SIZE* ovector(data* d) { return pcre2_get_ovector_pointer_16(d); }
  static int info(const code* c, uint32_t what, void* where) {
    return pcre2_pattern_info_16(c, what, where);
  }
  static void freecode(code* c) { pcre2_code_free_16(c); }
};

// The library of a pattern's character type.
template <class ch>
using unitsof = std::conditional_t<std::is_same_v<ch, char>, narrowunits, wideunits>;

// Options of every name's expression: with the built-in tables only A-Z/a-z fold.
constexpr uint32_t nameoptions = PCRE2_UNGREEDY | PCRE2_CASELESS;

// Match data is written by every match call, so it cannot live in the shared matcher; one block
// per thread, made once, keeps the per-name path free of allocation.
template <class w>
typename w::data* threaddata() {
  struct holder {
    typename w::data* data = nullptr;
    ~holder() {
      if (data) w::freedata(data);
    }
  };
  thread_local holder h;
  if (!h.data) h.data = w::newdata();
  return h.data;
}

constexpr uint32_t scanoptions = PCRE2_PARTIAL_SOFT | PCRE2_DFA_SHORTEST;

// One find call. PCRE2's DFA restart only follows the match that was open at the end of the
// previous piece, anchored there: it never looks for a new match in the next piece, nor for a
// later-starting one that overlapped the open one ('aab' in "xaa" + "ab"). So the open end of a
// partial match is kept in the state's bridge, and the next piece is first searched in a window
// of that end plus the piece's head, unanchored. Only an open match longer than the bridge is
// carried by restart.
template <class w>
class scan {
 public:
  using unit = typename w::unit;
  static constexpr size_t bridgeunits = scanstate::bridgebytes / sizeof(unit);
  static constexpr size_t tailunits = bridgeunits / 2;

  scan(const typename w::code* code, uint32_t lookbehind, typename w::data* data, scanstate& state)
      : code_(code), lookbehind_(lookbehind), data_(data), state_(state) {}

  // A search of the piece alone; bol is false when the piece does not begin the subject.
  int32_t first(const unit* s, size_t n, bool bol) {
    const uint32_t options = scanoptions | (bol ? 0 : PCRE2_NOTBOL);
    int rc = run(s, n, 0, options);
    if (rc >= 0) return found(start());
    if (rc == PCRE2_ERROR_PARTIAL) {
      const size_t s0 = start();
      if (int32_t at = later(s, n, s0, options); at >= 0) return found(size_t(at));
      keep(s, n, s0, bol);
      return -1;
    }
    return none();
  }

  // The piece after one that ended in a partial match.
  int32_t next(const unit* s, size_t n) {
    if (state_.restart) return follow(s, n, s, n);
    size_t t = state_.tail;
    size_t m = std::min(n, bridgeunits - t);
    std::memcpy(bridge() + t, s, m * sizeof(unit));
    // The window ends where the piece goes on, so "$" must not match there.
    uint32_t options = scanoptions | (state_.bol ? 0 : PCRE2_NOTBOL) | (m < n ? PCRE2_NOTEOL : 0);
    int rc = run(bridge(), t + m, state_.context, options);
    if (rc >= 0) return found(start() >= t ? start() - t : 0);
    const size_t s0 = rc == PCRE2_ERROR_PARTIAL ? start() : 0;
    if (rc == PCRE2_ERROR_PARTIAL && (m == n || s0 < t))
      if (int32_t at = later(bridge(), t + m, s0, options); at >= 0)
        return found(size_t(at) >= t ? size_t(at) - t : 0);
    if (m == n) {
      // The window holds the whole piece: its outcome is final.
      if (rc != PCRE2_ERROR_PARTIAL) return none();
      keep(bridge(), t + m, s0, state_.bol);
      return -1;
    }
    // Every match begun before this piece has ended without success.
    if (rc != PCRE2_ERROR_PARTIAL || s0 >= t) return first(s, n, false);
    return follow(s + m, n - m, s, n);
  }

 private:
  int run(const unit* s, size_t n, size_t offset, uint32_t options) {
    int rc =
        w::dfa(code_, s, n, offset, options, data_, state_.workspace, scanstate::workspacesize);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_PARTIAL && !state_.failure)
      state_.failure = rc;
    return rc;
  }
  size_t start() const { return w::ovector(data_)[0]; }

  // PCRE2's DFA answers a partial match at the earliest start that has one and looks no
  // further, so a whole match that begins later in the same text is lost ("port" in "myreport"
  // while "reports;port" is open at its end). It is looked for here, past s0, without partial
  // matching; the workspace, which a long open match is carried in, is kept. The start of
  // such a match, or -1.
  int32_t later(const unit* s, size_t n, size_t s0, uint32_t options) {
    if (s0 + 1 >= n) return -1;
    int saved[scanstate::workspacesize];
    std::memcpy(saved, state_.workspace, sizeof saved);
    const int rc = run(s, n, s0 + 1, options & ~uint32_t(PCRE2_PARTIAL_SOFT));
    const size_t at = start();
    std::memcpy(state_.workspace, saved, sizeof saved);
    return rc >= 0 ? int32_t(std::min<size_t>(at, INT32_MAX)) : -1;
  }
  unit* bridge() { return reinterpret_cast<unit*>(state_.bridge); }

  int32_t found(size_t offset) {
    state_.partial = false;
    state_.restart = false;
    return static_cast<int32_t>(std::min<size_t>(offset, INT32_MAX));
  }
  int32_t none() {
    state_.partial = false;
    state_.restart = false;
    return -1;
  }

  // Records a partial match that begins at s0 of the n units at s, with the context a
  // lookbehind at s0 needs.
  void keep(const unit* s, size_t n, size_t s0, bool bol) {
    size_t from = s0 > lookbehind_ ? s0 - lookbehind_ : 0;
    state_.partial = true;
    if (n - from > tailunits) {
      state_.restart = true;  // the workspace of the last run holds it
      return;
    }
    std::memmove(bridge(), s + from, (n - from) * sizeof(unit));
    state_.restart = false;
    state_.tail = static_cast<uint32_t>(n - from);
    state_.context = static_cast<uint32_t>(s0 - from);
    state_.bol = bol && from == 0;
  }

  // Follows the open match, whose state is in the workspace, through rest (the unsearched end
  // of the piece s), then looks for a new match in s. When both stay open at the end, the older
  // is kept. Out of line: the saved workspace would otherwise sit in every caller's frame.
  [[gnu::noinline]] int32_t follow(const unit* rest, size_t restn, const unit* s, size_t n) {
    int rc = run(rest, restn, 0, scanoptions | PCRE2_DFA_RESTART);
    if (rc >= 0) return found(0);
    if (rc != PCRE2_ERROR_PARTIAL) return first(s, n, false);
    int saved[scanstate::workspacesize];
    std::memcpy(saved, state_.workspace, sizeof saved);
    int32_t r = first(s, n, false);
    if (r != -1) return r;
    std::memcpy(state_.workspace, saved, sizeof saved);
    state_.partial = true;
    state_.restart = true;
    return -1;
  }

  const typename w::code* code_;
  uint32_t lookbehind_;
  typename w::data* data_;
  scanstate& state_;
};

template <class w>
int32_t findin(const typename w::code* code, uint32_t lookbehind, const typename w::unit* subject,
               uint32_t length, scanstate& state, bool continued) {
  typename w::data* data = code ? threaddata<w>() : nullptr;
  if (!data) {
    state.partial = false;
    state.restart = false;
    return -1;
  }
  static const typename w::unit empty[1] = {};
  if (!subject) subject = empty;
  scan<w> s(code, lookbehind, data, state);
  if (!continued) return s.first(subject, length, /*bol=*/true);
  if (!state.partial) return s.first(subject, length, /*bol=*/false);
  if (length == 0) return -1;  // nothing to follow the open match with
  return s.next(subject, length);
}

// Whether a list holds terms but every one is empty (";", ";;"): it names nothing.
template <class ch>
bool onlyseparators(std::basic_string_view<ch> pattern) {
  return !pattern.empty() &&
         std::all_of(pattern.begin(), pattern.end(), [](ch c) { return c == ch(';'); });
}

status emptyterms() {
  return {statuscode::badpattern, "the pattern holds no term, only ';'"};
}

template <class ch>
std::basic_string<ch> translateterms(std::basic_string_view<ch> pattern, bool wildcard,
                                     bool anchored) {
  static constexpr std::string_view metacharacters = "$+.[]^{|}()\\";
  // An empty term ("a;", "a;;b") is dropped: as "" it would match every name or every file.
  std::basic_string<ch> terms;
  terms.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == ch(';') && (terms.empty() || terms.back() == ch(';'))) continue;
    terms.push_back(pattern[i]);
  }
  if (!terms.empty() && terms.back() == ch(';')) terms.pop_back();
  const bool several = terms.find(ch(';')) != terms.npos;
  std::basic_string<ch> out;
  out.reserve(terms.size() * 3 + 8);
  auto put = [&out](std::string_view s) {
    for (char c : s) out.push_back(ch(c));
  };
  if (anchored) put(several ? "^(" : "^");
  if (several) put("(");
  for (ch c : terms) {
    auto code = static_cast<std::make_unsigned_t<ch>>(c);
    if (code == ';') {
      put(")|(");
    } else if (code < 0x80 && metacharacters.find(char(code)) != metacharacters.npos) {
      out.push_back(ch('\\'));
      out.push_back(c);
    } else if (code == '*') {
      put(wildcard ? ".*?" : "\\*");
    } else if (code == '?') {
      put(wildcard ? "." : "\\?");
    } else {
      out.push_back(c);
    }
  }
  if (several) put(")");
  if (anchored) put(several ? ")$" : "$");
  return out;
}

std::string pcre2reason(int error) {
  char text[256];
  if (pcre2_get_error_message_8(error, reinterpret_cast<PCRE2_UCHAR8*>(text), sizeof text) < 0)
    return "error " + std::to_string(error);
  return text;
}

status badpattern(const std::string& reason, size_t offset) {
  return {statuscode::badpattern, reason + " at offset " + std::to_string(offset)};
}

// What compile returns for code, compiled from pattern (null: error at offset): fine only when
// the DFA matcher can run it. Frees the code and nulls it otherwise.
template <class w, class ch>
status checked(typename w::code*& code, std::basic_string_view<ch> pattern, int error,
               size_t offset) {
  if (!code) {
    if (error == PCRE2_ERROR_NOMEMORY) return {statuscode::nomemory, "out of memory"};
    // Said as such: no mistake at an offset, only a pattern too long for the matcher.
    if (error == PCRE2_ERROR_PATTERN_TOO_LARGE)
      return {statuscode::toolarge, "pattern too large (" + pcre2reason(error) + ")"};
    return badpattern(pcre2reason(error), offset);
  }
  uint32_t references = 0;
  w::info(code, PCRE2_INFO_BACKREFMAX, &references);
  status outcome;
  if (auto item = patterns::firstunsupported(pattern, references > 0)) {
    outcome = badpattern(std::string(item->reason), item->offset);
  } else {
    // What the DFA matcher refuses at the very start shows on an empty subject.
    typename w::data* data = threaddata<w>();
    int workspace[scanstate::workspacesize];
    static const typename w::unit empty[1] = {};
    int rc = data ? w::dfa(code, empty, 0, 0, PCRE2_PARTIAL_SOFT, data, workspace,
                           scanstate::workspacesize)
                  : PCRE2_ERROR_NOMEMORY;
    if (rc == PCRE2_ERROR_NOMEMORY)
      outcome = {statuscode::nomemory, "out of memory"};
    else if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_PARTIAL)
      outcome = badpattern(pcre2reason(rc), 0);
  }
  if (!outcome.ok()) {
    w::freecode(code);
    code = nullptr;
  }
  return outcome;
}

}  // namespace

status matchfailures::result() const {
  int rc = first_.load(std::memory_order_relaxed);
  if (!rc) return status::fine();
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
    return {statuscode::overbudget, "a match went past the matcher's limits: " + pcre2reason(rc)};
  return {statuscode::unmatched, "a match could not be completed: " + pcre2reason(rc)};
}

bool findsliced(const narrowsearch& matcher, const uint8_t* piece, uint32_t length,
                scanstate& state, bool& continued, bool& stopped) {
  uint32_t at = 0;
  do {
    const uint32_t n = std::min(length - at, slicebytes);
    if (!runtime::meter::worked(n)) {
      stopped = true;
      return false;
    }
    const bool found = matcher.find(piece ? piece + at : piece, n, state, continued) != -1;
    continued = true;
    if (found) return true;
    at += n;
  } while (at < length);
  return false;
}

namespace {

// A failure to compile a wildcard pattern or a literal: its offset would be one in the
// translation, not in what the user wrote, so it is left out.
status translated(status compiled) {
  if (compiled.ok()) return compiled;
  const std::string& m = compiled.message();
  const size_t at = m.rfind(" at offset ");
  if (at == std::string::npos) return compiled;
  return {compiled.code(), m.substr(0, at)};
}

}  // namespace

std::string translate(std::string_view pattern, bool wildcard, bool anchored) {
  return translateterms(pattern, wildcard, anchored);
}

std::u16string translate(std::u16string_view pattern, bool wildcard, bool anchored) {
  return translateterms(pattern, wildcard, anchored);
}

template <class ch>
void expression<ch>::drop() {
  unitsof<ch>::freecode(code_);
  code_ = nullptr;
  lookbehind_ = 0;
}

template <class ch>
status expression<ch>::compile(std::basic_string_view<ch> pattern, uint32_t options) {
  using w = unitsof<ch>;
  drop();
  int error = 0;
  PCRE2_SIZE offset = 0;
  // No UTF: content is raw bytes, names plain code units. Null compile context: the built-in
  // C-locale tables.
  code_ = w::compile(pattern.data(), pattern.size(), options, &error, &offset);
  status outcome = checked<w>(code_, pattern, error, offset);
  if (code_) w::info(code_, PCRE2_INFO_MAXLOOKBEHIND, &lookbehind_);
  return outcome;
}

template <class ch>
status expression<ch>::compileterms(std::basic_string_view<ch> pattern, bool wildcard,
                                    bool anchored, uint32_t options) {
  if (onlyseparators(pattern)) {
    drop();
    return emptyterms();
  }
  std::basic_string<ch> translation;
  try {
    translation = translateterms(pattern, wildcard, anchored);
  } catch (const std::bad_alloc&) {
    drop();
    return {statuscode::nomemory, "out of memory"};
  }
  return translated(compile(translation, options));
}

template <class ch>
int32_t expression<ch>::find(const unit* subject, uint32_t length, scanstate& state,
                             bool continued) const {
  return findin<unitsof<ch>>(code_, lookbehind_, subject, length, state, continued);
}

template class expression<char>;
template class expression<char16_t>;

status regex::compile(std::string pattern) {
  return code_.compile(pattern, PCRE2_UNGREEDY);
}

status regex::compileterms(std::string_view pattern, bool wildcard) {
  return code_.compileterms(pattern, wildcard, /*anchored=*/false, PCRE2_UNGREEDY);
}

int32_t regex::find(const uint8_t* subject, uint32_t length, scanstate& state,
                    bool continued) const {
  return code_.find(subject, length, state, continued);
}

status glob::compile(std::string pattern) {
  return compileterms(pattern, /*wildcard=*/true);
}

status substring::compile(std::string pattern) {
  return compileterms(pattern, /*wildcard=*/false);
}

wideregex::wideregex() = default;
wideregex::~wideregex() = default;

status wideregex::compile(std::u16string pattern) {
  keys_.reset();
  return code_.compile(pattern, nameoptions);
}

status wideregex::compileterms(std::u16string_view pattern, bool wildcard) {
  keys_.reset();
  status outcome = code_.compileterms(pattern, wildcard, /*anchored=*/wildcard, nameoptions);
  if (code_.compiled()) keys_ = namekeys::make(pattern, wildcard);
  return outcome;
}

// With keys, a name is searched whole: a later piece is searched together with the ones before
// it, which the bridge keeps. Past the bridge the DFA takes over, given the name so far as its
// first piece (it held no match), so that its own state carries on from there.
int32_t wideregex::find(const char16_t* subject, uint32_t length, scanstate& state,
                        bool continued) const {
  if (!keys_) return code_.find(subject, length, state, continued);
  constexpr uint32_t room = scanstate::bridgebytes / sizeof(char16_t);
  if (continued && !state.whole) return code_.find(subject, length, state, true);
  if (!continued) {
    state.whole = false;
    if (length > room) return code_.find(subject, length, state, false);
    const int32_t at = keys_->find(subject ? subject : u"", length);
    if (at >= 0) {
      state.partial = false;
      return at;
    }
    // A name that no later piece can complete a match with is not kept: a later piece is then
    // searched as though it began the name.
    state.partial = keys_->open(subject, length);
    state.tail = state.partial ? length : 0;
    if (state.tail) std::memcpy(state.bridge, subject, length * sizeof(char16_t));
    state.whole = true;
    return -1;
  }
  if (length == 0) return -1;
  const uint32_t had = state.tail;
  if (length <= room - had) {
    std::memcpy(state.bridge + had, subject, length * sizeof(char16_t));
    const int32_t at = keys_->find(state.bridge, had + length);
    if (at < 0) {
      state.tail = had + length;
      state.partial = keys_->open(state.bridge, state.tail);
      return -1;
    }
    state.whole = false;
    state.partial = false;
    return uint32_t(at) >= had ? at - int32_t(had) : 0;
  }
  state.whole = false;
  code_.find(state.bridge, had, state, false);
  return code_.find(subject, length, state, true);
}

status wideglob::compile(std::u16string pattern) {
  return compileterms(pattern, /*wildcard=*/true);
}

status widesubstring::compile(std::u16string pattern) {
  return compileterms(pattern, /*wildcard=*/false);
}

namespace {

template <class matcher, class literal, class wildcard, class expression, class text>
chosen<matcher> choose(int32_t flags, text pattern) {
  chosen<matcher> out;
  if (pattern.empty()) return out;
  std::unique_ptr<matcher> m;
  if (flags & searchservice::flagregex) {
    m.reset(new (std::nothrow) expression);
  } else if (flags & searchservice::flagwildcard) {
    m.reset(new (std::nothrow) wildcard);
  } else {
    m.reset(new (std::nothrow) literal);
  }
  if (!m) {
    out.result = {statuscode::nomemory, "out of memory"};
    return out;
  }
  out.result = m->compile(std::move(pattern));
  if (out.result.ok()) out.matcher = std::move(m);
  return out;
}

}  // namespace

chosen<widesearch> choosename(int32_t flags, std::u16string pattern) {
  return choose<widesearch, widesubstring, wideglob, wideregex>(flags, std::move(pattern));
}

chosen<narrowsearch> choosecontent(int32_t flags, std::string text) {
  return choose<narrowsearch, substring, glob, regex>(flags, std::move(text));
}

}  // namespace search

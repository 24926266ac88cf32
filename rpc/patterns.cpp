#include "rpc/patterns.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace patterns {
namespace {

// One left-to-right pass over a pattern, following the groups only as far as the (?x) setting
// needs: it holds from where it is set to the end of the group that holds it.
template <class ch>
class scanner {
 public:
  scanner(std::basic_string_view<ch> p, bool references) : p_(p), references_(references) {}

  std::optional<unsupported> run() {
    for (size_t i = 0; i < p_.size() && !found_;) {
      if (is(i, '\\')) {
        i = escape(i);
      } else if (is(i, '[')) {
        i = classend(i);
      } else if (is(i, '(')) {
        i = open(i);
      } else if (is(i, ')')) {
        pop();
        ++i;
      } else if (extended_ && is(i, '#')) {
        i = lineend(i);
      } else {
        ++i;
      }
    }
    if (!found_ && references_) found_ = unsupported{0, referencereason};
    return found_;
  }

 private:
  // Deeper nesting does not compile (PCRE2 stops at 250 by default); past it the setting of
  // the outer groups is not restored, which can only make the scan see more items.
  static constexpr size_t maxdepth = 1024;

  uint32_t code(size_t i) const { return static_cast<std::make_unsigned_t<ch>>(p_[i]); }
  bool is(size_t i, char c) const { return i < p_.size() && p_[i] == ch(c); }
  bool digit(size_t i) const { return i < p_.size() && code(i) >= '0' && code(i) <= '9'; }
  bool letter(size_t i) const {
    return i < p_.size() && ((code(i) | 0x20) >= 'a' && (code(i) | 0x20) <= 'z');
  }
  bool at(size_t i, std::string_view word) const {
    if (i > p_.size() || p_.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (p_[i + k] != ch(word[k])) return false;
    return true;
  }
  void report(size_t i, std::string_view reason) { found_ = unsupported{i, reason}; }

  void push() {
    if (depth_ < maxdepth) saved_[depth_] = extended_;
    ++depth_;
  }
  void pop() {
    if (depth_ == 0) return;
    --depth_;
    if (depth_ < maxdepth) extended_ = saved_[depth_];
  }

  // Past the \E that ends a quoted run beginning at i, or the end.
  size_t quoteend(size_t i) const {
    while (i < p_.size() && !(is(i, '\\') && is(i + 1, 'E'))) ++i;
    return i < p_.size() ? i + 2 : i;
  }

  // An escape at i; returns where the scan goes on.
  size_t escape(size_t i) {
    if (is(i + 1, 'K')) {
      report(i, keepreason);
      return i;
    }
    if (is(i + 1, 'Q')) return quoteend(i + 2);
    if (is(i + 1, 'c')) return i + 3;  // \cX: X is the control character's letter
    if (references_) {
      if (digit(i + 1) && !is(i + 1, '0')) {
        // \1 to \9 always refer to a group; \10 and on only when as many groups came before,
        // else they are octal (and 8 or 9 first are never octal).
        size_t e = i + 1;
        uint64_t n = 0;
        for (; digit(e); ++e) n = n < 100000 ? n * 10 + (code(e) - '0') : n;
        if (n < 10 || is(i + 1, '8') || is(i + 1, '9') || n <= groups_) report(i, referencereason);
        return e;
      }
      // \g<...> and \g'...' call a group, as (?1) does; other \g and every \k refer to one.
      if ((is(i + 1, 'g') && !is(i + 2, '<') && !is(i + 2, '\'')) || is(i + 1, 'k')) {
        report(i, referencereason);
        return i;
      }
    }
    return i + 2;
  }

  // Past the class that begins at i: ']' first is literal, escapes and quoted runs hold none,
  // and a POSIX class ([:alpha:]) holds its own ']'.
  size_t classend(size_t i) const {
    size_t e = i + 1;
    if (is(e, '^')) ++e;
    if (is(e, ']')) ++e;
    while (e < p_.size()) {
      if (is(e, '\\')) {
        e = is(e + 1, 'Q') ? quoteend(e + 2) : e + 2;
      } else if (is(e, '[') && (is(e + 1, ':') || is(e + 1, '.') || is(e + 1, '='))) {
        size_t close = posixend(e + 2, char(code(e + 1)));
        e = close ? close : e + 1;
      } else if (is(e, ']')) {
        return e + 1;
      } else {
        ++e;
      }
    }
    return e;
  }
  // Past the ":]" (or ".]", "=]") of a POSIX class whose name begins at i, or 0 when there is
  // none before the class ends: as the compiler reads it.
  size_t posixend(size_t i, char terminator) const {
    for (; i < p_.size(); ++i) {
      if (is(i, '\\') && (is(i + 1, ']') || is(i + 1, '\\'))) {
        ++i;
      } else if ((is(i, '[') && is(i + 1, terminator)) || is(i, ']')) {
        return 0;
      } else if (is(i, terminator) && is(i + 1, ']')) {
        return i + 2;
      }
    }
    return 0;
  }

  // Past the end of the line of an extended-mode comment at i: any line break ends it, the
  // widest reading of the newline convention, so that no item is taken for commented out.
  size_t lineend(size_t i) const {
    for (; i < p_.size(); ++i) {
      uint32_t c = code(i);
      if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) return i + 1;
    }
    return i;
  }

  // A parenthesis at i: a verb, a comment, an option setting or a group.
  size_t open(size_t i) {
    if (is(i + 1, '*')) {
      static constexpr std::string_view verbs[] = {"ACCEPT", "COMMIT", "PRUNE", "SKIP",
                                                   "THEN",   "MARK",   ":"};
      for (std::string_view v : verbs)
        if (at(i + 2, v)) {
          report(i, verbreason);
          return i;
        }
      push();  // (*F), (*UTF) or a group such as (*atomic:...): closed by a ')'
      return i + 2;
    }
    if (!is(i + 1, '?')) {
      ++groups_;
      push();
      return i + 1;
    }
    if (is(i + 2, '#')) {  // a comment, up to the first ')'; nothing in it is special
      size_t e = i + 3;
      while (e < p_.size() && !is(e, ')')) ++e;
      return e < p_.size() ? e + 1 : e;
    }
    if (references_ && at(i + 2, "P=")) {
      report(i, referencereason);
      return i;
    }
    if (is(i + 2, '(')) {  // a conditional group: its ')' and the condition's
      if (references_ && conditionongroup(i + 3)) {
        report(i, referencereason);
        return i;
      }
      push();
      push();
      return i + 3;
    }
    if ((is(i + 2, '<') && !is(i + 3, '=') && !is(i + 3, '!')) || is(i + 2, '\'') ||
        at(i + 2, "P<"))
      ++groups_;  // a named group
    if (size_t e = options(i + 2)) return e;
    push();
    return i + 2;
  }

  // Whether a condition whose text begins at i tests a group, rather than an assertion, a
  // recursion, a version or DEFINE.
  bool conditionongroup(size_t i) const {
    if (is(i, '?') || is(i, '*') || at(i, "DEFINE)") || at(i, "VERSION")) return false;
    if (is(i, 'R') && (is(i + 1, ')') || is(i + 1, '&') || digit(i + 1))) return false;
    return true;
  }

  // An option setting such as (?x), (?-x) or (?^i:...), whose letters begin at i: applies it
  // and returns where the scan goes on, or 0 when there is none at i.
  size_t options(size_t i) {
    bool extended = extended_, unset = false;
    size_t e = i;
    if (is(e, '^')) {
      extended = false;  // back to the compile options, which leave x off
      ++e;
    }
    for (; letter(e) || is(e, '-'); ++e) {
      if (is(e, '-')) unset = true;
      if (is(e, 'x')) extended = !unset;
    }
    if (e == i) return 0;
    if (is(e, ')')) {  // to the end of the group that holds it
      extended_ = extended;
      return e + 1;
    }
    if (is(e, ':')) {  // for the group it opens
      push();
      extended_ = extended;
      return e + 1;
    }
    return 0;
  }

  std::basic_string_view<ch> p_;
  bool references_;
  std::optional<unsupported> found_;
  bool extended_ = false;  // (?x) is on: '#' begins a comment
  size_t groups_ = 0;      // capturing groups opened so far
  size_t depth_ = 0;
  std::array<bool, maxdepth> saved_{};  // extended_ outside each open group
};

}  // namespace

std::optional<unsupported> firstunsupported(std::u16string_view pattern, bool references) {
  return scanner<char16_t>(pattern, references).run();
}

std::optional<unsupported> firstunsupported(std::string_view pattern, bool references) {
  return scanner<char>(pattern, references).run();
}

}  // namespace patterns

// Which regular expressions the service takes. Its matcher runs a pattern as a DFA, so that a
// match may span the pieces a file's content arrives in, and a DFA cannot run \K, backtracking
// verbs such as (*COMMIT), back-references or conditions that test a group. PCRE2 compiles them
// all and its DFA matcher fails on one only when a match reaches it, which may be late or never;
// so the service refuses them before a search (a bad argument), and a client can tell its user
// why without a call by the same rule.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace patterns {

inline constexpr std::string_view keepreason = "\\K is not supported";
inline constexpr std::string_view verbreason = "a backtracking verb is not supported";
inline constexpr std::string_view referencereason =
    "a back-reference or a condition on a group is not supported";

// An item the service's matcher cannot run.
struct unsupported {
  size_t offset = 0;        // in code units of the pattern
  std::string_view reason;  // one of the reasons above
};

// The first item of pattern, a regular expression that compiled, that the matcher cannot run;
// nullopt when there is none. A scan of the text alone: what is escaped or quoted (\Q...\E),
// character classes, (?#...) comments and, where (?x) is on, comments from '#' to the end of
// the line hold no items. references says whether the compiled pattern has back-references or
// conditions on a group (PCRE2_INFO_BACKREFMAX is not 0): the text cannot always tell (\12 is
// an octal escape with fewer than twelve groups before it), so the compiler decides and the
// scan only finds where the first one is (offset 0 when it finds none). Names travel as UTF-16
// and content texts as bytes; each is scanned in its own code units.
std::optional<unsupported> firstunsupported(std::u16string_view pattern, bool references);
std::optional<unsupported> firstunsupported(std::string_view pattern, bool references);

}  // namespace patterns

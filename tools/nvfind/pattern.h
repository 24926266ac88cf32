// Regular expressions checked before a search, so that a bad one is explained without a call.
#pragma once

#include <string>
#include <string_view>

namespace nvfind {

// Why the service could not use utf8 as a regular expression, or "" when it can. name: a
// file-name pattern, compiled as the service compiles it (UTF-16 units, caseless); else a
// content text (bytes). Besides compile errors, refuses what the service's DFA matcher cannot
// run, as the service does: \K, backtracking verbs, back-references and conditions on a group,
// and whatever a trial match on an empty subject fails on. The message has the reason and the
// offset in characters.
std::string regexproblem(std::string_view utf8, bool name);

}  // namespace nvfind

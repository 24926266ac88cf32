// Regular expressions checked before a search, so that a bad one is explained without a call.
#pragma once

#include <string>
#include <string_view>

namespace nvfind {

// Why the service could not use utf8 as a regular expression, or "" when it can. name: a
// file-name pattern, compiled as the service compiles it (UTF-16 units, caseless); else a
// content text (bytes). Besides compile errors (with PCRE2's reason and the offset in
// characters), refuses what the service's DFA matcher cannot run: back-references and
// conditions on a group, and any item a trial match reaches.
std::string regexproblem(std::string_view utf8, bool name);

}  // namespace nvfind

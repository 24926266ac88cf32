// How nvfind prints what it found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/nvfind/options.h"

namespace nvfind {

struct found {
  int64_t entry = 0;
  int64_t size = 0;
  int64_t time = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  std::string path;  // UTF-8
};

// One output record, terminator included.
std::string formatline(format f, const found& r);
// The same appended to out (no allocation for plain lines once out has grown).
void appendline(format f, const found& r, std::string& out);
// FILETIME as ISO 8601 in UTC ("2014-03-07T09:05:02Z"); "" for 0 or out of range.
std::string isotime(int64_t filetime);
// JSON string literal with the escapes a reader needs (quotes, backslash, control chars);
// bytes that are not valid UTF-8 become U+FFFD.
std::string jsonstring(std::string_view s);

}  // namespace nvfind

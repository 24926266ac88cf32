// A found file as a line of a listing meant for programs: JSON lines (nvfind --json, and the
// desktop client's export) and CSV (the client's export), with the same fields in either.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace client::records {

struct row {
  int64_t entry = 0;
  int64_t size = 0;
  int64_t time = 0;  // FILETIME: 100 ns units since 1601-01-01 UTC
  std::string path;  // UTF-8
  // A deleted listing's: the share of the file's clusters now in use, in thousandths; -1 when
  // the service could not tell.
  bool deleted = false;
  int32_t reused = -1;
};

// FILETIME as ISO 8601 in UTC ("2014-03-07T09:05:02Z"); "" for 0 or out of range.
std::string isotime(int64_t filetime);
// JSON string literal with the escapes a reader needs (quotes, backslash, control chars);
// bytes that are not valid UTF-8 become U+FFFD.
std::string jsonstring(std::string_view s);

// {"entry":..,"size":..,"mtime":"..",["reused":0.371|null,]"path":".."} and a newline.
void appendjson(const row& r, std::string& out);
// The CSV header line of the same fields (reused only for a deleted listing), CRLF-ended.
std::string csvheader(bool deleted);
// The row as CSV (RFC 4180: a field holding a comma, a quote or a line break is quoted, quotes
// doubled), CRLF-ended. A path is UTF-8 as it is; reused as in JSON, empty when not known.
void appendcsv(const row& r, std::string& out);

}  // namespace client::records

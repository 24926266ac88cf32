// How nvfind --stat prints one record's properties.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/searchservice.h"

namespace nvfind {

// The file attribute bits by name, lower case, separated by ", " ("archive, hidden"); bits
// without a name as a hex number; "none" for 0.
std::string attributenames(int32_t attributes);
// Readable lines, each "key: value", the names, streams and runs indented below their heading;
// names, paths and problems that hold control characters in shell-escape quoting.
std::string statlines(const searchservice::fileproperties& p);
// One JSON object and a line feed; names and paths exact.
std::string statjson(const searchservice::fileproperties& p);
// The message for a --stat the service answered with result (not done); problem is the reason
// it gave.
std::string statfailure(int32_t result, const std::string& drive, int64_t entry,
                        const std::u16string& problem);

}  // namespace nvfind

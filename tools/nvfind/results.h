// What the user is told when the service answers a search or a recovery with a failure.
#pragma once

#include <cstdint>
#include <string>

namespace nvfind {

// The message for a search that the service answered with result (a searchservice::resultcode
// other than done); path is the search's PATH. "" for done.
std::string searchfailure(int32_t result, const std::string& path, int32_t flags);
// The warning for a search that delivered its results, end marker included, and then answered
// that part of the volume could not be read.
std::string incomplete(const std::string& path);
// The same for a search whose pattern could not be matched against some name or content to the
// end (resultunmatched).
std::string unmatched();
// The same for a search the service stopped for what its pattern cost (resultoverbudget).
std::string overbudget();
// The message for an index build of drive that the service answered with result; a denial reads
// as a search's. With refresh, for --refresh: an index that cannot be refreshed is removed.
std::string buildfailure(int32_t result, const std::string& drive, bool refresh = false);
// The message for a recovery of record entry on drive that the service answered with result.
std::string recoverfailure(int32_t result, const std::string& drive, int64_t entry);

}  // namespace nvfind

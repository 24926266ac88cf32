#include "tools/nvfind/results.h"

#include "rpc/searchservice.h"
#include "tools/nvfind/format.h"

namespace nvfind {
namespace {

// The drive a search path is on ("C:" of "C:\Users").
std::string driveof(const std::string& path) {
  // The size test comes first so that path[1] is read only when it exists. A path without a colon
  // in second place is shown whole.
  return shellescape(path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : path);
}

// Carries the closing parenthesis, so a message that ends with this text must open one itself.
// Being a namespace-scope string, it may not be constructed yet if another file's static
// initializer calls in here.
const std::string log = "the service's log says more)";

std::string other(int32_t result) {
  return "the service answered " + std::to_string(result);
}

}  // namespace

// The flags change only the wording for a denial and for a bad argument; the other cases ignore
// them.
std::string searchfailure(int32_t result, const std::string& path, int32_t flags) {
  switch (result) {
    case searchservice::resultdone:
      return "";
    case searchservice::resultdenied:
      // Tested before the general denial, so a search that includes deleted files gets this reason
      // and not the one about raw reading, which offers read access as an alternative.
      if (flags & searchservice::flagdeleted)
        return "access denied: deleted files need administrator rights";
      return "access denied: " + driveof(path) +
             " is read raw, which needs administrator rights or read access to its source";
    case searchservice::resultbadargument:
      return (flags & searchservice::flagregex)
                 ? "the service refused the search: a malformed path, or a pattern or content "
                   "text it cannot match as a regular expression"
                 : "the service refused the search: a malformed path, or a pattern or content "
                   "text it cannot match";
    case searchservice::resultnodrive:
      return "no drive " + driveof(path);
    case searchservice::resultunreadable:
      return "cannot read " + driveof(path) + " (a broken volume or a read error; " + log;
    case searchservice::resultfailed:
      return "the service could not complete the search (its log says why)";
    case searchservice::resulttoolarge:
      return "pattern too large: the pattern or content text compiles to more than the "
             "service's matcher can hold";
    case searchservice::resultunmatched:
      // This code and the next describe a search that may have delivered some results, so the text
      // warns of gaps instead of reporting a plain failure.
      return unmatched();
    case searchservice::resultoverbudget:
      return overbudget();
    default:
      return other(result);
  }
}

std::string unmatched() {
  return "some names or content could not be matched to the end, so the results may be "
         "incomplete: the pattern keeps too many alternatives open at once (fewer optional or "
         "repeated parts help)";
}

std::string overbudget() {
  return "the search was stopped: its pattern cost more than the service lets one call spend, "
         "so the results may be incomplete (a simpler pattern helps; the service's "
         "\"SearchCpuSeconds\" setting sets the bound)";
}

// Names only the drive, even when the search was limited to a folder: for "C:\Users" the message
// speaks of part of C:.
std::string incomplete(const std::string& path) {
  return "part of " + driveof(path) + " could not be read, so the results may be incomplete (" +
         log;
}

std::string buildfailure(int32_t result, const std::string& drive, bool refresh) {
  switch (result) {
    case searchservice::resultdone:
      return "";
    case searchservice::resultdenied:
      return searchfailure(result, drive, 0);
    case searchservice::resultbadargument:
      return "the service refused to build the index of " + shellescape(drive) + " as malformed";
    case searchservice::resultnodrive:
      return "no drive " + shellescape(drive);
    case searchservice::resultunreadable:
      return "cannot read all of " + shellescape(drive) +
             (refresh ? ", so its index was removed" : ", so no index was built") +
             " (a broken volume or a read error; " + log;
    case searchservice::resultfailed:
      return "the service could not build the index of " + shellescape(drive) +
             " (its log says why)";
    case searchservice::resultnoindex:
      return "the service keeps no usable index of " + shellescape(drive) +
             " (its IndexLocation setting is missing or names an unusable folder, or another "
             "drive with the same serial number has the index; its log says which)";
    default:
      return other(result);
  }
}

std::string recoverfailure(int32_t result, const std::string& drive, int64_t entry) {
  // Built ahead of the switch because several cases share it. Entry 42 on C: reads "record 42 of
  // C:", apart from any quoting by shellescape.
  std::string record = "record " + std::to_string(entry) + " of " + shellescape(drive);
  switch (result) {
    case searchservice::resultdone:
      return "";
    case searchservice::resultdenied:
      return "access denied: recovery needs administrator rights";
    case searchservice::resultbadargument:
      return "the service refused to recover " + record + " as malformed";
    case searchservice::resultnodrive:
      return "no drive " + shellescape(drive);
    case searchservice::resultunreadable:
      return "cannot read " + record + " (a broken volume or a read error; " + log;
    // Puts the drive first and so builds its text without the shared phrase, as in "C: has no
    // record 42".
    case searchservice::resultnorecord:
      return shellescape(drive) + " has no record " + std::to_string(entry);
    case searchservice::resultnotfile:
      return record + " is not a file (a folder, say): only files can be recovered";
    case searchservice::resultfailed:
      return "the service could not complete the recovery of " + record + " (its log says why)";
    default:
      return other(result);
  }
}

}  // namespace nvfind

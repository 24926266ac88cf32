#include "tools/nvfind/options.h"

#include <cerrno>
#include <cstdlib>

#include "rpc/searchservice.h"

namespace nvfind {

const char* usage =
    "usage: nvfind [OPTIONS] PATH [PATTERN]\n"
    "       nvfind --drives [KIND] | --sync-drives | --check DRIVE\n"
    "       nvfind --recover DRIVE ENTRY OUTFILE\n"
    "       nvfind -d [OPTIONS] PATH [PATTERN] --recover-to DIR\n"
    "\n"
    "Searches a drive through the nvengine service. PATH is a drive with an optional folder\n"
    "(C: or C:\\Users); PATTERN is a literal part of the name unless -g or -r is given.\n"
    "\n"
    "  -g, --glob           PATTERN is a wildcard pattern (* and ?, terms split by ;)\n"
    "  -r, --regex          PATTERN is a regular expression\n"
    "  -c, --content TEXT   only files whose content holds TEXT\n"
    "  -d, --deleted        deleted files (needs administrator rights)\n"
    "  -i, --index          answer from the drive's index\n"
    "  -l, --long           ENTRY, SIZE, MTIME and PATH separated by tabs\n"
    "  -0, --null           end each path with NUL instead of a line feed\n"
    "      --json           one JSON object per line\n"
    "  -q, --quiet          no progress bar\n"
    "      --drives [KIND]  list drive letters (0 all, 1 NTFS for administrators, 8 NTFS)\n"
    "      --sync-drives    make the service look for drives again\n"
    "      --check DRIVE    whether DRIVE is an NTFS volume the service knows\n"
    "      --recover DRIVE ENTRY OUTFILE\n"
    "                       write the data of MFT record ENTRY to the new file OUTFILE\n"
    "      --recover-to DIR recover every deleted file found into DIR\n"
    "  -h, --help           this text\n"
    "      --version        the version\n"
    "\n"
    "Exit status: 0 something found, 1 nothing found, 2 an error, 130 interrupted.\n";

namespace {

bool number(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno || *end) return false;
  out = v;
  return true;
}

}  // namespace

std::string parse(const std::vector<std::string>& args, options& o) {
  std::vector<std::string> positional;
  bool endofoptions = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) -> bool {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    if (endofoptions || a.empty() || a[0] != '-' || a == "-") {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      endofoptions = true;
    } else if (a == "-g" || a == "--glob") {
      o.flags = (o.flags & ~searchservice::flagregex) | searchservice::flagwildcard;
    } else if (a == "-r" || a == "--regex") {
      o.flags = (o.flags & ~searchservice::flagwildcard) | searchservice::flagregex;
    } else if (a == "-c" || a == "--content") {
      if (!value(o.content)) return "option " + a + " needs a TEXT";
    } else if (a == "-d" || a == "--deleted") {
      o.flags |= searchservice::flagdeleted;
    } else if (a == "-i" || a == "--index") {
      o.flags |= searchservice::flagindex;
    } else if (a == "-l" || a == "--long") {
      o.output = format::longform;
    } else if (a == "-0" || a == "--null") {
      o.output = format::nul;
    } else if (a == "--json") {
      o.output = format::json;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "-h" || a == "--help") {
      o.what = action::help;
      return "";
    } else if (a == "--version") {
      o.what = action::version;
      return "";
    } else if (a == "--drives") {
      o.what = action::drives;
      int64_t k;
      if (i + 1 < args.size() && number(args[i + 1], k)) {
        if (k < INT32_MIN || k > INT32_MAX) return "--drives takes a number for KIND";
        o.driveskind = int32_t(k);
        ++i;
      }
    } else if (a == "--sync-drives") {
      o.what = action::syncdrives;
    } else if (a == "--check") {
      o.what = action::check;
      if (!value(o.drive)) return "--check needs a DRIVE";
    } else if (a == "--recover") {
      o.what = action::recover;
      std::string entry;
      if (!value(o.drive) || !value(entry) || !value(o.outfile))
        return "--recover needs DRIVE ENTRY OUTFILE";
      if (!number(entry, o.entry) || o.entry < 0) return "ENTRY must be a record number";
      if (o.drive.empty()) return "DRIVE must not be empty";
    } else if (a == "--recover-to") {
      if (!value(o.recoverto)) return "--recover-to needs a DIR";
    } else {
      return "unknown option " + a;
    }
  }
  if (o.what != action::search) {
    if (!positional.empty()) return "unexpected argument " + positional[0];
    return "";
  }
  if (positional.empty()) return "PATH is missing";
  if (positional.size() > 2) return "unexpected argument " + positional[2];
  o.path = positional[0];
  if (positional.size() == 2) o.pattern = positional[1];
  if (!o.recoverto.empty() && !(o.flags & searchservice::flagdeleted))
    return "--recover-to recovers deleted files: add -d";
  return "";
}

}  // namespace nvfind

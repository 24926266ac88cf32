#include "tools/nvfind/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/text.h"
#include "rpc/searchservice.h"
#include "tools/nvfind/format.h"
#include "tools/nvfind/pattern.h"

namespace nvfind {

const char* usage =
    "usage: nvfind [OPTIONS] PATH [PATTERN]\n"
    "       nvfind --drives [KIND] | --sync-drives | --check DRIVE\n"
    "       nvfind --build-index [--refresh] DRIVE\n"
    "       nvfind --recover DRIVE ENTRY OUTFILE [--keep-partial] [--raw]\n"
    "       nvfind --stat DRIVE ENTRY [--json]\n"
    "       nvfind -d [OPTIONS] PATH [PATTERN] --recover-to DIR [--keep-partial] [--raw]\n"
    "\n"
    "Searches a drive through the nvengine service. PATH is a drive with an optional folder\n"
    "(C: or C:\\Users); PATTERN is a literal part of the name unless -g or -r is given.\n"
    "\n"
    "  -g, --glob           PATTERN is a wildcard pattern (* and ?, terms split by ;), each\n"
    "                       term matching a whole name: -g report finds only \"report\"\n"
    "  -r, --regex          PATTERN is a regular expression\n"
    "  -c, --content TEXT   only files whose content holds TEXT\n"
    "  -d, --deleted        deleted files (needs administrator rights)\n"
    "  -i, --index          answer from the drive's index (names of files in use; every\n"
    "                       match, none when the drive has no index yet)\n"
    "  -l, --long           ENTRY, SIZE, MTIME and PATH separated by tabs; with -d, REUSED\n"
    "                       (the share of the file's clusters now in use) before PATH\n"
    "  -0, --null           end each path with NUL instead of a line feed\n"
    "      --json           one JSON object per line\n"
    "  -q, --quiet          no progress bar\n"
    "      --drives [KIND]  list drive letters (0 all, 1 NTFS for administrators, 8 NTFS);\n"
    "                       with -l: DRIVE, SOURCE, FORMAT, PARTITION, FILE SYSTEM and\n"
    "                       what keeps it from being read, separated by tabs\n"
    "      --sync-drives    make the service look for drives again\n"
    "      --check DRIVE    whether DRIVE is an NTFS volume the service knows; with -l\n"
    "                       also its source, format, partition and file system\n"
    "      --build-index DRIVE\n"
    "                       build DRIVE's index from its MFT (the service keeps it current)\n"
    "      --refresh        with --build-index: make DRIVE's index match its volume now, by\n"
    "                       difference (after a system without a change journal wrote it)\n"
    "      --recover DRIVE ENTRY OUTFILE\n"
    "                       write the data of MFT record ENTRY to the new file OUTFILE\n"
    "      --recover-to DIR recover every deleted file found into DIR\n"
    "      --stat DRIVE ENTRY\n"
    "                       the properties of MFT record ENTRY: its names, times, attributes,\n"
    "                       sizes and streams; for a deleted file (administrators only) the\n"
    "                       share of its clusters now reused and where they lie\n"
    "      --keep-partial   keep a recovered file that could not be read whole (the missing\n"
    "                       bytes stay holes); without it such a file is removed\n"
    "      --raw            recover an encrypted file's clusters as stored (ciphertext)\n"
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

// Codes of the options that have no short form.
enum : int {
  optjson = 256,
  optdrives,
  optsyncdrives,
  optcheck,
  optbuildindex,
  optrecover,
  optrecoverto,
  optstat,
  optkeeppartial,
  optraw,
  optrefresh,
  optversion
};

const struct option longoptions[] = {
    {"glob", no_argument, nullptr, 'g'},
    {"regex", no_argument, nullptr, 'r'},
    {"content", required_argument, nullptr, 'c'},
    {"deleted", no_argument, nullptr, 'd'},
    {"index", no_argument, nullptr, 'i'},
    {"long", no_argument, nullptr, 'l'},
    {"null", no_argument, nullptr, '0'},
    {"json", no_argument, nullptr, optjson},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, optversion},
    {"drives", optional_argument, nullptr, optdrives},
    {"sync-drives", no_argument, nullptr, optsyncdrives},
    {"check", required_argument, nullptr, optcheck},
    {"build-index", required_argument, nullptr, optbuildindex},
    {"recover", required_argument, nullptr, optrecover},
    {"recover-to", required_argument, nullptr, optrecoverto},
    {"stat", required_argument, nullptr, optstat},
    {"keep-partial", no_argument, nullptr, optkeeppartial},
    {"raw", no_argument, nullptr, optraw},
    {"refresh", no_argument, nullptr, optrefresh},
    {nullptr, 0, nullptr, 0},
};
// Leading ':': a missing argument is told apart from an unknown option.
constexpr const char* shortoptions = ":grc:dil0qh";

// What a missing argument is called in the message.
std::string missing(int code, const std::string& given) {
  switch (code) {
    case 'c':
      return "option " + given + " needs a TEXT";
    case optcheck:
      return "--check needs a DRIVE";
    case optbuildindex:
      return "--build-index needs a DRIVE";
    case optrecover:
      return "--recover needs DRIVE ENTRY OUTFILE";
    case optrecoverto:
      return "--recover-to needs a DIR";
    case optstat:
      return "--stat needs DRIVE ENTRY";
    default:
      return "option " + given + " needs an argument";
  }
}

// An unknown long option, or the start of several.
std::string unknownlong(const std::string& word) {
  std::string name = word.substr(2), candidates;
  int count = 0;
  for (const struct option* l = longoptions; l->name; ++l) {
    if (std::string_view(l->name).substr(0, name.size()) != name) continue;
    candidates += std::string(count++ ? ", --" : "--") + l->name;
  }
  if (count > 1) return "option " + word + " is ambiguous: " + candidates;
  return "unknown option " + word;
}

}  // namespace

std::string parse(const std::vector<std::string>& args, options& o) {
  // getopt_long reorders its vector: it gets copies, with the program name it expects first.
  std::vector<std::string> copies;
  copies.reserve(args.size() + 1);
  copies.push_back("nvfind");
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : copies) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = int(copies.size());

  bool content = false;  // -c given, also with an empty TEXT
  optind = 0;            // a fresh scan, also when parse runs again
  opterr = 0;            // the messages are ours
  // The text of the option getopt_long looked at last: the word it ends, or its one letter.
  auto given = [&](int code) -> std::string {
    std::string word = optind > 0 && optind <= argc ? argv[size_t(optind) - 1] : "";
    if (word.rfind("--", 0) == 0) return word.substr(0, word.find('='));
    return code > 0 && code < 256 ? std::string("-") + char(code) : word;
  };
  // The arguments of an option that takes more than one: the words after its first.
  auto following = [&](std::string& into) -> bool {
    if (optind >= argc) return false;
    into = argv[size_t(optind++)];
    return true;
  };

  for (;;) {
    int code = getopt_long(argc, argv.data(), shortoptions, longoptions, nullptr);
    if (code == -1) break;
    switch (code) {
      case 'g':
        o.flags = (o.flags & ~searchservice::flagregex) | searchservice::flagwildcard;
        break;
      case 'r':
        o.flags = (o.flags & ~searchservice::flagwildcard) | searchservice::flagregex;
        break;
      case 'c':
        o.content = optarg;
        content = true;
        break;
      case 'd':
        o.flags |= searchservice::flagdeleted;
        break;
      case 'i':
        // Every row: nvfind prints all that match, as the MFT search does.
        o.flags |= searchservice::flagindex | searchservice::flagallrows;
        break;
      case 'l':
        o.output = format::longform;
        break;
      case '0':
        o.output = format::nul;
        break;
      case optjson:
        o.output = format::json;
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'h':
        o.what = action::help;
        return "";
      case optversion:
        o.what = action::version;
        return "";
      case optdrives: {
        // KIND is optional: "--drives=8", or the next word when it is a number ("--drives 8").
        o.what = action::drives;
        int64_t k;
        if (optarg) {
          if (!number(optarg, k) || k < INT32_MIN || k > INT32_MAX)
            return "--drives takes a number for KIND";
          o.driveskind = int32_t(k);
        } else if (optind < argc && number(argv[size_t(optind)], k)) {
          if (k < INT32_MIN || k > INT32_MAX) return "--drives takes a number for KIND";
          o.driveskind = int32_t(k);
          ++optind;
        }
        break;
      }
      case optsyncdrives:
        o.what = action::syncdrives;
        break;
      case optcheck:
        o.what = action::check;
        o.drive = optarg;
        break;
      case optbuildindex:
        o.what = action::buildindex;
        o.drive = optarg;
        // "--build-index --refresh C:": the option came where DRIVE goes, and DRIVE follows.
        if (o.drive == "--refresh") {
          o.refresh = true;
          if (!following(o.drive)) return missing(optbuildindex, "--build-index");
        }
        break;
      case optrecover: {
        o.what = action::recover;
        o.drive = optarg;
        std::string entry;
        if (!following(entry) || !following(o.outfile)) return missing(optrecover, "--recover");
        if (!number(entry, o.entry) || o.entry < 0) return "ENTRY must be a record number";
        break;
      }
      case optstat: {
        o.what = action::stat;
        o.drive = optarg;
        std::string entry;
        if (!following(entry)) return missing(optstat, "--stat");
        if (!number(entry, o.entry) || o.entry < 0) return "ENTRY must be a record number";
        break;
      }
      case optrecoverto:
        o.recoverto = optarg;
        break;
      case optkeeppartial:
        o.keeppartial = true;
        break;
      case optraw:
        o.raw = true;
        break;
      case optrefresh:
        o.refresh = true;
        break;
      case ':':
        return missing(optopt, given(optopt));
      default: {  // '?'
        std::string word = given(optopt);
        bool islong = word.rfind("--", 0) == 0;
        if (islong && optopt != 0) return "option " + word + " takes no value";
        if (islong) return unknownlong(word);
        return "unknown option -" + std::string(1, char(optopt));
      }
    }
  }
  std::vector<std::string> positional(argv.begin() + optind, argv.begin() + argc);
  if (o.refresh && o.what != action::buildindex) return "--refresh is for --build-index";
  if ((o.keeppartial || o.raw) && o.what != action::recover && o.recoverto.empty())
    return std::string(o.raw ? "--raw" : "--keep-partial") +
           " is for a recovery: add --recover or --recover-to";
  if (o.what != action::search) {
    if (!positional.empty()) return "unexpected argument " + positional[0];
    return "";
  }
  if (positional.empty()) return "PATH is missing";
  if (positional.size() > 2) return "unexpected argument " + positional[2];
  o.path = positional[0];
  if (positional.size() == 2) o.pattern = positional[1];
  // The index holds the names of the files in use, nothing else.
  if ((o.flags & searchservice::flagindex) && (o.flags & searchservice::flagdeleted))
    return "--index holds the files in use only: it cannot be combined with -d";
  if ((o.flags & searchservice::flagindex) && content)
    return "--index holds names only, no content: it cannot be combined with -c";
  if (!o.recoverto.empty() && !(o.flags & searchservice::flagdeleted))
    return "--recover-to recovers deleted files: add -d";
  return "";
}

namespace {

bool letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A drive text as the service takes it: one letter and a colon, the letter in upper case
// (the service names its drives so). With folder, "\" and a folder may follow (a PATH);
// else only a "\" (the drive's root), which is dropped.
bool normaldrive(std::string& text, bool folder) {
  if (text.size() < 2 || !letter(text[0]) || text[1] != ':') return false;
  if (text.size() > 2 && text[2] != '\\') return false;
  if (!folder && text.size() > 3) return false;
  text[0] = char(text[0] & ~0x20);
  if (!folder) text.resize(2);
  return true;
}

// The user's text in a message: quoted, with control characters escaped.
std::string quoted(const std::string& s) {
  std::string safe = shellescape(s);
  return safe == s ? "\"" + s + "\"" : safe;
}

std::string toolong(const char* what, const std::string& text) {
  size_t units = text::toutf16(text).size();
  if (units <= searchservice::maxtextunits) return "";
  return std::string(what) + " is too long: " + std::to_string(units) +
         " UTF-16 units, and the service takes at most " +
         std::to_string(searchservice::maxtextunits);
}

}  // namespace

std::string check(options& o) {
  if (o.what == action::check || o.what == action::buildindex || o.what == action::recover ||
      o.what == action::stat) {
    if (!normaldrive(o.drive, /*folder=*/false))
      return "DRIVE " + quoted(o.drive) + " is not a drive: give a letter and a colon, such as C:";
    return "";
  }
  if (o.what != action::search) return "";
  if (o.path.empty())
    return "PATH is empty: give a drive and an optional folder, such as C: or C:\\Users";
  if (!normaldrive(o.path, /*folder=*/true)) {
    if (o.path.size() > 2 && letter(o.path[0]) && o.path[1] == ':')
      return "PATH " + quoted(o.path) + " needs a \\ between the drive and the folder, such as " +
             o.path.substr(0, 2) + "\\Users";
    return "PATH " + quoted(o.path) +
           " does not begin with a drive: give a drive and an optional folder, such as C: or "
           "C:\\Users";
  }
  for (auto [what, text] : {std::pair<const char*, const std::string*>{"PATH", &o.path},
                            {"the pattern", &o.pattern},
                            {"the content text", &o.content}}) {
    std::string why = toolong(what, *text);
    if (!why.empty()) return why;
  }
  if (o.flags & searchservice::flagregex) {
    if (!o.pattern.empty()) {
      std::string why = regexproblem(o.pattern, /*name=*/true);
      if (!why.empty()) return why;
    }
    if (!o.content.empty()) {
      std::string why = regexproblem(o.content, /*name=*/false);
      if (!why.empty()) return why + " (in the content text)";
    }
  }
  return "";
}

}  // namespace nvfind

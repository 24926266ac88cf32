// nvfind's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvfind {

enum class action { search, drives, syncdrives, check, buildindex, recover, stat, help, version };
enum class format { plain, nul, longform, json };

struct options {
  action what = action::search;
  std::string path;     // PATH: "C:" or "C:\Users" (UTF-8 on the command line)
  std::string pattern;  // PATTERN; empty lists everything
  std::string content;  // -c TEXT
  int32_t flags = 0;    // searchflags
  format output = format::plain;
  bool quiet = false;        // -q: no progress bar
  int32_t driveskind = 0;    // --drives [KIND]
  std::string drive;         // --check DRIVE, --build-index DRIVE, --recover DRIVE, --stat DRIVE
  int64_t entry = 0;         // --recover ... ENTRY, --stat ... ENTRY
  std::string outfile;       // --recover ... OUTFILE
  std::string recoverto;     // --recover-to DIR
  bool keeppartial = false;  // --keep-partial: keep a recovery that could not read every byte
  bool raw = false;          // --raw: an encrypted file's clusters as stored
  bool refresh = false;      // --refresh: with --build-index, by difference
};

// Parses argv (without argv[0]) with getopt_long: short options may be grouped ("-ql"), "--"
// ends the options, and options may follow the operands. Returns an empty string on success,
// else the message for the user (one line, without the program name).
std::string parse(const std::vector<std::string>& args, options& out);

// Checks what the service would refuse, so that the user learns why without a round trip:
// drive texts (a letter and a colon; PATH may go on with a folder), the lengths of PATH,
// PATTERN and TEXT, and regular expressions under -r. Puts drive letters in upper case.
// Returns "" or the message for the user.
std::string check(options& o);

extern const char* usage;

}  // namespace nvfind

// nvfind's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvfind {

enum class action { search, drives, syncdrives, check, recover, help, version };
enum class format { plain, nul, longform, json };

struct options {
  action what = action::search;
  std::string path;     // PATH: "C:" or "C:\Users" (UTF-8 on the command line)
  std::string pattern;  // PATTERN; empty lists everything
  std::string content;  // -c TEXT
  int32_t flags = 0;    // searchflags
  format output = format::plain;
  bool quiet = false;      // -q: no progress bar
  int32_t driveskind = 0;  // --drives [KIND]
  std::string drive;       // --check DRIVE, --recover DRIVE
  int64_t entry = 0;       // --recover ... ENTRY
  std::string outfile;     // --recover ... OUTFILE
  std::string recoverto;   // --recover-to DIR
};

// Parses argv (without argv[0]). Returns an empty string on success, else the message for the
// user (one line, without the program name).
std::string parse(const std::vector<std::string>& args, options& out);

extern const char* usage;

}  // namespace nvfind

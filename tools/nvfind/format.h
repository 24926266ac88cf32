// How nvfind prints what it found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/escaped.h"
#include "client/records.h"
#include "tools/nvfind/options.h"

namespace nvfind {

// A found file; its deleted listing's reused share shows as REUSED in long lines.
using found = client::records::row;

// The REUSED column: a percentage rounded up (a single reused cluster never shows as 0%), "?"
// when not known.
std::string reusedtext(int32_t thousandths);

// One output record, terminator included. terminal: standard output is a terminal, so that a
// path in plain and long lines is shown through shellescape (-0 and --json stay exact). A path
// that holds a NUL is shown through shellescape in plain and long lines wherever they go (a
// program reading them would cut the name there), and gives no record at all with -0, whose
// records NUL ends: the caller says so (see carriesnul).
std::string formatline(format f, const found& r, bool terminal = false);
// The same appended to out (no allocation for plain lines once out has grown).
void appendline(format f, const found& r, std::string& out, bool terminal = false);
// True when the path holds a NUL character, which no plain, long or -0 record carries exactly.
inline bool carriesnul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}
using client::records::isotime;
// A name that holds a control character or a bidi control, which a terminal would act on, in the
// shell-escape quoting ls uses on a terminal: 'a'$'\n''b'.
using client::escaped::appendescaped;
using client::escaped::shellescape;

// The progress line of an index build on a terminal, without the carriage return that redraws
// it. The steps count MFT records read; the total is known only when the service sends one
// (then a bar and a percentage, held below 100 until the end), else a spinner turned by frame
// shows that the count moves.
std::string progressline(int64_t done, int64_t total, unsigned frame);

using client::records::jsonstring;

}  // namespace nvfind

// How a client shows a name a volume chose: characters that would act instead of being read (a
// newline that starts a forged line, an escape sequence that moves a terminal's cursor, a bidi
// override that shows "cod.exe" as "exe.doc") are written out, in the quoting ls uses on a
// terminal. nvfind uses it on a terminal, nvdesk in its list and dialogs.
#pragma once

#include <string>
#include <string_view>

namespace client::escaped {

// Whether code point c is shown escaped: C0 controls, DEL, C1 controls, the bidi controls
// (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and the line and paragraph separators
// (U+2028, U+2029).
bool unsafe(char32_t c);

// A UTF-8 name that holds such a character in the shell-escape quoting of ls: quoted runs of
// the other characters, and $'...' runs of the escaped ones, byte by byte ('a'$'\n''b',
// 'x'$'\342\200\256''y'). Any other name unchanged, not quoted: paths hold backslashes and
// spaces as a matter of course.
std::string shellescape(std::string_view s);
// The same appended to out.
void appendescaped(std::string_view s, std::string& out);

// The same for a UTF-16 name, where a lone surrogate, which no text encoding carries, also
// counts as escaped and is shown as U+FFFD.
bool needed(std::u16string_view s);
std::u16string shellescape(std::u16string_view s);

}  // namespace client::escaped

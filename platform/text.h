// Text conversions: UTF-16 (names as NTFS and the RPC interface carry them) to and from UTF-8
// (Linux paths and terminals), and to the 8-bit encoding that content search compares.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Ill-formed input (a lone surrogate, a bad UTF-8 sequence) becomes U+FFFD.
std::string toutf8(std::u16string_view s);
// The same appended to out: no allocation once out has grown.
void appendutf8(std::u16string_view s, std::string& out);
std::u16string toutf16(std::string_view s);

// Converts to the named iconv encoding ("" means localeencoding()); characters without a
// mapping become "?". Returns false, with out empty, when the encoding is unknown.
bool toeightbit(std::u16string_view s, const std::string& encoding, std::string& out);

// The character set of the process's locale (LC_ALL, LC_CTYPE, LANG), resolved once on the first
// call (the service makes it at start) and never changed after: UTF-8 where the locale names
// only ASCII, as the C and POSIX locales that services start with do. Any thread.
const std::string& localeencoding();
// The same for a named locale ("" for the environment's), each time anew; UTF-8 for a locale
// that does not exist.
std::string encodingoflocale(const char* name);

}  // namespace text

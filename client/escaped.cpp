#include "client/escaped.h"

#include <cstdint>

#include "platform/text.h"

namespace client::escaped {

namespace {

// The length of the character at s[i] that is shown escaped, or 0. A sequence that is not
// well-formed UTF-8 is left as it is (text::toutf8 never writes one).
size_t unsafeat(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return i + k < s.size() ? uint8_t(s[i + k]) : 0; };
  const uint8_t c = at(0);
  if (c < 0x80) return unsafe(c) ? 1 : 0;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(k) & 0x3F);
  }
  return unsafe(cp) ? n : 0;
}

// One byte of an escaped character inside $'...': its C escape, else three octal digits.
void appendbyte(uint8_t c, std::string& out) {
  out += '\\';
  if (c >= '\a' && c <= '\r') {
    out += "abtnvfr"[c - '\a'];
    return;
  }
  out += char('0' + (c >> 6));
  out += char('0' + ((c >> 3) & 7));
  out += char('0' + (c & 7));
}

}  // namespace

bool unsafe(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c < 0x61C) return false;
  return c == 0x61C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void appendescaped(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size() && !unsafeat(s, i)) ++i;
  if (i == s.size()) {
    out += s;
    return;
  }
  bool quoted = true;
  out += '\'';
  for (i = 0; i < s.size();) {
    if (size_t n = unsafeat(s, i)) {
      if (quoted) out += "'$'";
      quoted = false;
      for (size_t k = 0; k < n; ++k) appendbyte(uint8_t(s[i + k]), out);
      i += n;
      continue;
    }
    if (!quoted) out += "''";
    quoted = true;
    if (s[i] == '\'')
      out += "'\\''";
    else
      out += s[i];
    ++i;
  }
  out += '\'';
}

std::string shellescape(std::string_view s) {
  std::string out;
  appendescaped(s, out);
  return out;
}

bool needed(std::u16string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF)
      ++i;  // a pair: a character above U+FFFF, none of which is escaped
    else if ((c >= 0xD800 && c <= 0xDFFF) || unsafe(c))
      return true;
  }
  return false;
}

std::u16string shellescape(std::u16string_view s) {
  if (!needed(s)) return std::u16string(s);
  // Through UTF-8, where a lone surrogate becomes U+FFFD.
  return text::toutf16(shellescape(text::toutf8(s)));
}

}  // namespace client::escaped

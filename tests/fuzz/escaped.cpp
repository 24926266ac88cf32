// How clients show names a volume chose, on any bytes (as UTF-8, and as UTF-16 units): a name is
// left as it is exactly when it has nothing to escape; what comes out holds no character that
// acts (every one is written out), and the shell reads the quoting back as the name it was.
#include <string>

#include "client/escaped.h"
#include "platform/text.h"
#include "tests/fuzz/check.h"

namespace {

// Every code point of well-formed UTF-8 (and the first of each ill-formed sequence, as toutf16
// turns it into U+FFFD) that the name shows.
bool anyunsafe(std::string_view s) {
  const std::u16string u = text::toutf16(s);
  for (char16_t c : u)
    if (client::escaped::unsafe(c)) return true;  // each one below U+FFFF: no surrogate is
  return false;
}

// The shell's reading of the quoting: '...' runs taken as they are, $'...' runs with C escapes
// and three octal digits, and nothing outside quotes. False when the text is not such quoting.
bool unquote(std::string_view s, std::string& out) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      out.append(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\'') {
      out += '\'';
      i += 2;
    } else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
      i += 2;
      while (i < s.size() && s[i] != '\'') {
        if (s[i] != '\\' || i + 1 >= s.size()) return false;
        const char c = s[i + 1];
        const std::string_view letters = "abtnvfr";
        if (size_t k = letters.find(c); k != std::string_view::npos) {
          out += char('\a' + k);
          i += 2;
        } else if (i + 3 < s.size() && c >= '0' && c <= '3') {
          out += char(((c - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
          i += 4;
        } else {
          return false;
        }
      }
      if (i >= s.size()) return false;
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string shown = client::escaped::shellescape(name);
  // (A sequence that only looks like an escaped character, an overlong one say, may be escaped
  // too: more than needed, never less.)
  if (anyunsafe(name)) FUZZCHECK(shown != name);
  FUZZCHECK(!anyunsafe(shown));
  if (shown != name) {
    std::string back;
    FUZZCHECK(unquote(shown, back));
    FUZZCHECK(back == name);
  }

  std::u16string units(size / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(data[2 * i] | data[2 * i + 1] << 8);
  const std::u16string wide = client::escaped::shellescape(std::u16string_view(units));
  FUZZCHECK(client::escaped::needed(units) == (wide != units));
  FUZZCHECK(!client::escaped::needed(wide));
  return 0;
}

#include "platform/text.h"

#include <iconv.h>
#include <langinfo.h>

#include <strings.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstring>

namespace text {
namespace {

char* put(char* o, char32_t cp) {
  if (cp < 0x80) {
    *o++ = char(cp);
  } else if (cp < 0x800) {
    *o++ = char(0xC0 | (cp >> 6));
    *o++ = char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *o++ = char(0xE0 | (cp >> 12));
    *o++ = char(0x80 | ((cp >> 6) & 0x3F));
    *o++ = char(0x80 | (cp & 0x3F));
  } else {
    *o++ = char(0xF0 | (cp >> 18));
    *o++ = char(0x80 | ((cp >> 12) & 0x3F));
    *o++ = char(0x80 | ((cp >> 6) & 0x3F));
    *o++ = char(0x80 | (cp & 0x3F));
  }
  return o;
}

}  // namespace

namespace {

// Whether units [i, i + 16) are all ASCII; if so, writes them to o as bytes.
inline bool ascii16(const char16_t* units, char* o) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + 8));
  const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(int16_t(0xFF80)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) != 0xFFFF) return false;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(a, b));
  return true;
#else
  uint64_t any = 0;
  for (int k = 0; k < 16; ++k) any |= units[k];
  if (any & 0xFF80u) return false;
  for (int k = 0; k < 16; ++k) o[k] = char(units[k]);
  return true;
#endif
}

}  // namespace

void appendutf8(std::u16string_view s, std::string& out) {
  const size_t at = out.size();
  // A unit takes at most 3 bytes (a surrogate pair: 4 bytes for its 2 units).
  out.resize(at + 3 * s.size());
  char* o = out.data() + at;
  const size_t n = s.size();
  // Paths are mostly ASCII: sixteen units at a time while all sixteen are, one at a time
  // through a block that is not.
  for (size_t i = 0; i < n;) {
    if (i + 16 <= n && ascii16(s.data() + i, o)) {
      i += 16;
      o += 16;
      continue;
    }
    const size_t block = std::min(n, i + 16);
    for (; i < block; ++i) {
      char32_t c = s[i];
      if (c < 0x80) {
        *o++ = char(c);
        continue;
      }
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      o = put(o, c);
    }
  }
  out.resize(size_t(o - out.data()));
}

std::string toutf8(std::u16string_view s) {
  std::string out;
  appendutf8(s, out);
  return out;
}

std::u16string toutf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    char32_t cp;
    size_t n;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      n = 4;
    } else {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    bool ok = i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char c = s[i + k];
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // overlong forms, surrogates and values past U+10FFFF are ill-formed
    static const char32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += char16_t(0xD800 + (cp >> 10));
      out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      out += char16_t(cp);
    }
    i += n;
  }
  return out;
}

std::string encodingoflocale(const char* name) {
  // A locale object of its own: setlocale would change the process's locale under other
  // threads.
  locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t(0));
  if (!l) return "UTF-8";
  std::string codeset = nl_langinfo_l(CODESET, l);
  freelocale(l);
  // ASCII holds no other letter: text with one could never be found, where UTF-8 is what
  // file content mostly is.
  for (const char* ascii : {"", "ANSI_X3.4-1968", "ASCII", "US-ASCII", "646"})
    if (strcasecmp(codeset.c_str(), ascii) == 0) return "UTF-8";
  return codeset;
}

const std::string& localeencoding() {
  static const std::string resolved = encodingoflocale("");
  return resolved;
}

bool toeightbit(std::u16string_view s, const std::string& encoding, std::string& out) {
  out.clear();
  const std::string& target = encoding.empty() ? localeencoding() : encoding;
  iconv_t cd = iconv_open(target.c_str(), "UTF-16LE");
  if (cd == iconv_t(-1)) return false;
  std::string in;
  in.reserve(s.size() * 2);
  for (char16_t c : s) {
    in += char(c & 0xFF);
    in += char(c >> 8);
  }
  char* ip = in.data();
  size_t il = in.size();
  std::string buf(in.size() * 2 + 16, '\0');
  while (il > 0) {
    char* op = buf.data();
    size_t ol = buf.size();
    size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf.data(), size_t(op - buf.data()));
    if (r != size_t(-1)) break;
    if (errno == E2BIG) continue;
    // A character the target cannot hold (or a lone surrogate): one '?' for its code unit(s).
    out += '?';
    size_t skip = 2;
    if (il >= 4) {
      char16_t u = char16_t(uint8_t(ip[0]) | (uint8_t(ip[1]) << 8));
      char16_t v = char16_t(uint8_t(ip[2]) | (uint8_t(ip[3]) << 8));
      if (u >= 0xD800 && u <= 0xDBFF && v >= 0xDC00 && v <= 0xDFFF) skip = 4;
    }
    if (il < skip) skip = il;
    ip += skip;
    il -= skip;
  }
  iconv_close(cd);
  return true;
}

}  // namespace text

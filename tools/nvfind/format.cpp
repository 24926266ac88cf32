#include "tools/nvfind/format.h"

#include <cstdio>
#include <ctime>

#include "platform/text.h"

namespace nvfind {

std::string isotime(int64_t filetime) {
  // 1601-01-01 to 1970-01-01 in 100 ns units
  constexpr int64_t kEpoch = 116444736000000000LL;
  if (filetime <= 0) return "";
  time_t t = time_t((filetime - kEpoch) / 10000000);
  if ((filetime - kEpoch) < 0 && (filetime - kEpoch) % 10000000) --t;
  struct tm u;
  if (!gmtime_r(&t, &u)) return "";
  char buf[80];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", u.tm_year + 1900, u.tm_mon + 1,
           u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
  return buf;
}

std::string jsonstring(std::string_view s) {
  // round trip through UTF-16 so that ill-formed bytes come out as U+FFFD
  std::string clean = text::toutf8(text::toutf16(s));
  std::string out = "\"";
  for (unsigned char c : clean) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

void appendline(format f, const found& r, std::string& out) {
  switch (f) {
    case format::plain:
      out += r.path;
      out += '\n';
      return;
    case format::nul:
      out += r.path;
      out += '\0';
      return;
    case format::longform:
      out += std::to_string(r.entry);
      out += '\t';
      out += std::to_string(r.size);
      out += '\t';
      out += isotime(r.time);
      out += '\t';
      out += r.path;
      out += '\n';
      return;
    case format::json:
      out += "{\"entry\":" + std::to_string(r.entry) + ",\"size\":" + std::to_string(r.size) +
             ",\"mtime\":" + jsonstring(isotime(r.time)) + ",\"path\":" + jsonstring(r.path) +
             "}\n";
      return;
  }
}

std::string formatline(format f, const found& r) {
  std::string out;
  appendline(f, r, out);
  return out;
}

}  // namespace nvfind

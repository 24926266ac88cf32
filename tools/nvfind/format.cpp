#include "tools/nvfind/format.h"

#include <algorithm>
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

std::string reusedtext(int32_t thousandths) {
  if (thousandths < 0 || thousandths > 1000) return "?";
  return std::to_string((thousandths + 9) / 10) + "%";
}

namespace {

// The share as a JSON number between 0 and 1, exact to the thousandth; null when not known.
std::string reusedjson(int32_t thousandths) {
  if (thousandths < 0 || thousandths > 1000) return "null";
  if (thousandths == 1000) return "1";
  if (thousandths == 0) return "0";
  char digits[8];
  snprintf(digits, sizeof digits, "0.%03d", int(thousandths));
  std::string s = digits;
  while (s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

void appendline(format f, const found& r, std::string& out, bool terminal) {
  switch (f) {
    case format::plain:
      if (terminal || carriesnul(r.path))
        appendescaped(r.path, out);
      else
        out += r.path;
      out += '\n';
      return;
    case format::nul:
      // A NUL inside would end the record early and start another that the volume chose.
      if (carriesnul(r.path)) return;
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
      if (r.deleted) {
        out += reusedtext(r.reused);
        out += '\t';
      }
      if (terminal || carriesnul(r.path))
        appendescaped(r.path, out);
      else
        out += r.path;
      out += '\n';
      return;
    case format::json:
      out += "{\"entry\":" + std::to_string(r.entry) + ",\"size\":" + std::to_string(r.size) +
             ",\"mtime\":" + jsonstring(isotime(r.time));
      if (r.deleted) out += ",\"reused\":" + reusedjson(r.reused);
      out += ",\"path\":" + jsonstring(r.path) + "}\n";
      return;
  }
}

std::string progressline(int64_t done, int64_t total, unsigned frame) {
  if (done < 0) done = 0;
  if (total <= 0)
    return std::string(1, "|/-\\"[frame % 4]) + " " + std::to_string(done) + " MFT records read";
  // 99% at most: the build goes on after the last record is read (the database's own indexes
  // are made then), and the call's end clears the line.
  const int pct = int(std::min(99.0, 100.0 * double(std::min(done, total)) / double(total)));
  std::string bar(40, '.');
  for (int i = 0; i < pct * 40 / 100; ++i) bar[size_t(i)] = '#';
  char numbers[96];
  snprintf(numbers, sizeof numbers, "] %2d%%  %lld of %lld MFT records", pct, (long long)done,
           (long long)total);
  return "[" + bar + numbers;
}

std::string formatline(format f, const found& r, bool terminal) {
  std::string out;
  appendline(f, r, out, terminal);
  return out;
}

}  // namespace nvfind

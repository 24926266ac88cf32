/*
 * Turns a found file into one line of text, a JSON object or a CSV record, appended to the
 * caller's string. Both forms take the time from isotime and the reused share from share, so their
 * values agree and only the quoting and the mark for an unknown share differ. Nothing is kept
 * between calls.
 */
#include "client/records.h"

#include <cstdio>
#include <ctime>

#include "platform/text.h"

namespace client::records {

std::string isotime(int64_t filetime) {
  // 1601-01-01 to 1970-01-01 in 100 ns units
  constexpr int64_t epoch = 116444736000000000LL;
  if (filetime <= 0) return "";
  time_t t = time_t((filetime - epoch) / 10000000);
  // Division truncates toward zero, so a time before 1970 with a part second must step back one: 1
  // unit before the epoch gives 0, then -1, shown as 1969-12-31T23:59:59Z.
  if ((filetime - epoch) < 0 && (filetime - epoch) % 10000000) --t;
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
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare below 0x20 and get escaped.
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

namespace {

// The share as a number between 0 and 1, exact to the thousandth; unknown when not known.
std::string share(int32_t thousandths, const char* unknown) {
  if (thousandths < 0 || thousandths > 1000) return unknown;
  if (thousandths == 1000) return "1";
  if (thousandths == 0) return "0";
  char digits[8];
  // Only 1 to 999 get here, so a nonzero digit stops the trimming: 500 gives 0.500, then 0.5.
  snprintf(digits, sizeof digits, "0.%03d", int(thousandths));
  std::string s = digits;
  while (s.back() == '0') s.pop_back();
  return s;
}

void csvfield(std::string_view s, std::string& out) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

void appendjson(const row& r, std::string& out) {
  out += "{\"entry\":" + std::to_string(r.entry) + ",\"size\":" + std::to_string(r.size) +
         ",\"mtime\":" + jsonstring(isotime(r.time));
  if (r.deleted) out += ",\"reused\":" + share(r.reused, "null");
  out += ",\"path\":" + jsonstring(r.path) + "}\n";
}

// The column order must match appendcsv, and deleted must match the rows that follow.
std::string csvheader(bool deleted) {
  return deleted ? "entry,size,mtime,reused,path\r\n" : "entry,size,mtime,path\r\n";
}

void appendcsv(const row& r, std::string& out) {
  // Numbers and times hold no comma or quote, so only the path needs csvfield.
  out += std::to_string(r.entry) + ',' + std::to_string(r.size) + ',' + isotime(r.time) + ',';
  if (r.deleted) out += share(r.reused, "") + ',';
  csvfield(r.path, out);
  out += "\r\n";
}

}  // namespace client::records

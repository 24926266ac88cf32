#include "tools/nvfind/format.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace nvfind {

std::string reusedtext(int32_t thousandths) {
  if (thousandths < 0 || thousandths > 1000) return "?";
  return std::to_string((thousandths + 9) / 10) + "%";
}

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
      client::records::appendjson(r, out);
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

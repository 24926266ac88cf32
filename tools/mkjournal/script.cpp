/*
 * Turns one line of text into a step and carries nothing out itself. parse splits the line with
 * tokens, then the first word picks the path: op, a keyword with one number, raw, or otherwise a
 * record, whose first token is already its reasons. Failures return false with the message in why,
 * written as a comma expression ahead of the false. A record number without a sequence is only
 * marked for lookup.
 */
#include "tools/mkjournal/script.h"

#include <charconv>

#include "platform/text.h"

namespace script {

namespace {

// The whole text must be consumed, so "12z" fails, and so does a bare "0x": it is too short to
// count as hex, and decimal parsing stops at the x. Signs and values over 64 bits fail too.
std::optional<uint64_t> unsignednumber(std::string_view t) {
  bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  if (hex) t.remove_prefix(2);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, hex ? 16 : 10);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// RECORD, RECORD-SEQUENCE or 0xREFERENCE.
std::optional<ref> parseref(std::string_view t) {
  if (t.starts_with("0x") || t.starts_with("0X")) {
    auto v = unsignednumber(t);
    if (!v) return std::nullopt;
    return ref{*v, false};
  }
  size_t dash = t.find('-');
  auto record = unsignednumber(t.substr(0, dash));
  // The limits are 48 bits here and 16 bits for the sequence, so usn::reference drops nothing:
  // "5-3" becomes 0x0003000000000005.
  if (!record || *record > 0xFFFFFFFFFFFFull) return std::nullopt;
  if (dash == std::string_view::npos) return ref{*record, true};
  auto sequence = unsignednumber(t.substr(dash + 1));
  if (!sequence || *sequence > 0xFFFF) return std::nullopt;
  return ref{usn::reference(*record, uint16_t(*sequence)), false};
}

// Appends to out as it goes, so a bad digit can leave earlier bytes there. Empty text succeeds
// with no bytes; the caller has to refuse that.
bool parsehex(std::string_view t, std::string& out) {
  if (t.size() % 2) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = digit(t[i]), lo = digit(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += char(hi * 16 + lo);
  }
  return true;
}

bool record(const std::vector<std::string>& t, step& s, std::string& why) {
  if (t.size() < 4) return why = "a record needs REASONS PARENT FILE NAME", false;
  auto reason = usn::parsereasons(t[0]);
  if (!reason) return why = "unknown reasons " + t[0], false;
  auto parent = parseref(t[1]);
  auto file = parseref(t[2]);
  if (!parent) return why = "bad PARENT " + t[1], false;
  if (!file) return why = "bad FILE " + t[2], false;
  s.what = kind::record;
  s.rec.reason = *reason;
  s.parent = *parent;
  s.file = *file;
  s.rec.name = text::toutf16(t[3]);
  if (s.rec.name.size() > 255) return why = "NAME is over 255 UTF-16 units", false;
  for (size_t i = 4; i < t.size(); ++i) {
    if (t[i] == "straddle") {
      s.straddle = true;
      continue;
    }
    size_t eq = t[i].find('=');
    std::string key = t[i].substr(0, eq);
    // A token without '=' gets no value and is refused as a bad option. The value is checked
    // before the key, so an unknown key is reported as such only when its number is good.
    auto v = eq == std::string::npos ? std::nullopt : number(t[i].substr(eq + 1));
    if (!v) return why = "bad option " + t[i], false;
    if (key == "attr") {
      s.rec.attributes = uint32_t(*v);
    } else if (key == "time") {
      s.rec.time = *v;
      // Zero is a valid time, so the flag is what tells time=0 from no time at all.
      s.timeset = true;
    } else if (key == "source") {
      s.rec.source = uint32_t(*v);
    } else if (key == "security") {
      s.rec.security = uint32_t(*v);
    } else if (key == "length") {
      // Changes only the field that usn::encode writes; the record still takes its real size in
      // the stream.
      s.rec.lengthfield = uint32_t(*v);
    } else if (key == "usn") {
      s.rec.usnfield = *v;
    } else if (key == "major") {
      s.rec.major = uint16_t(*v);
    } else if (key == "minor") {
      s.rec.minor = uint16_t(*v);
    } else {
      return why = "unknown option " + key, false;
    }
  }
  return true;
}

bool op(const std::vector<std::string>& t, step& s, std::string& why) {
  struct form {
    std::string_view word;
    kind what;
    size_t operands;
    std::string_view usage;
  } forms[] = {
      {"create", kind::create, 1, "op create PATH"},
      {"mkdir", kind::mkdir, 1, "op mkdir PATH"},
      {"delete", kind::remove, 1, "op delete PATH"},
      {"rename", kind::rename, 2, "op rename FROM TO"},
      {"write", kind::write, 2, "op write PATH BYTES"},
  };
  for (const form& f : forms) {
    if (t.size() < 2 || t[1] != f.word) continue;
    // The exact count also guards the reads of t[2] and t[3] below: rename needs four tokens, "op"
    // and the word included.
    if (t.size() != 2 + f.operands) return why = "usage: " + std::string(f.usage), false;
    s.what = f.what;
    s.path = t[2];
    if (f.what == kind::rename) s.to = t[3];
    if (f.what == kind::write) {
      auto n = number(t[3]);
      if (!n || *n <= 0 || *n > (1ll << 30)) return why = "bad BYTES " + t[3], false;
      s.number = *n;
    }
    return true;
  }
  return why = "unknown op " + (t.size() > 1 ? t[1] : std::string()), false;
}

}  // namespace

// A quote is special only at the start of a token, so a"b is kept as it stands, while "" gives an
// empty token. After a failure out may still hold the tokens before the error.
bool tokens(std::string_view line, std::vector<std::string>& out, std::string& why) {
  out.clear();
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    std::string t;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Whatever follows the backslash stands for itself, so \n gives the letter n and \" does
        // not end the token.
        if (c == '\\' && i < line.size()) c = line[i++];
        t += c;
      }
      if (!closed) return why = "unclosed quote", false;
      if (i < line.size() && !blank(line[i])) return why = "text after a closing quote", false;
    } else {
      while (i < line.size() && !blank(line[i])) t += line[i++];
    }
    out.push_back(std::move(t));
  }
  return true;
}

std::optional<int64_t> number(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    char last = text.back();
    if (last == 'K' || last == 'M' || last == 'G') {
      shift = last == 'K' ? 10 : last == 'M' ? 20 : 30;
      text.remove_suffix(1);
    }
  }
  auto v = unsignednumber(text);
  // Comparing with the shifted-down limit keeps the shift below from overflowing: with G the
  // largest value is 8589934591. A lone "K" leaves empty text, which unsignednumber refuses.
  if (!v || *v > (uint64_t(INT64_MAX) >> shift)) return std::nullopt;
  return int64_t(*v << shift);
}

bool parse(std::string_view line, std::optional<step>& out, std::string& why) {
  out.reset();
  std::vector<std::string> t;
  if (!tokens(line, t, why)) return false;
  // True with out empty means a line to skip. A '#' counts only at the start of the first token;
  // later ones are ordinary text.
  if (t.empty() || t[0].starts_with("#")) return true;
  step s;
  const std::string& w = t[0];
  if (w == "op") {
    if (!op(t, s, why)) return false;
  } else if (w == "hole" || w == "zeros" || w == "align" || w == "clock") {
    if (t.size() != 2) return why = "usage: " + w + " N", false;
    auto n = number(t[1]);
    if (!n) return why = "bad number " + t[1], false;
    s.number = *n;
    if (w == "hole") {
      s.what = kind::hole;
      if (*n <= 0 || *n > (1ll << 40)) return why = "a hole takes 1 byte to 1 TiB", false;
    } else if (w == "zeros") {
      s.what = kind::zeros;
      if (*n > (64ll << 20)) return why = "zeros takes at most 64 MiB", false;
    } else if (w == "align") {
      s.what = kind::align;
      // A power of two shares no bit with the number below it: 4096 & 4095 is 0, but 6 & 5 is 4.
      // Zero would pass that test, so it is excluded first.
      if (*n <= 0 || (*n & (*n - 1)) || *n > (64ll << 20))
        return why = "align takes a power of two up to 64 MiB", false;
    } else {
      s.what = kind::clock;
    }
  } else if (w == "raw") {
    s.what = kind::raw;
    // parsehex has to run before the empty check, since it fills s.bytes; a quoted empty token
    // gets that far.
    if (t.size() != 2 || !parsehex(t[1], s.bytes) || s.bytes.empty())
      return why = "usage: raw HEXBYTES", false;
  } else if (!record(t, s, why)) {
    return false;
  }
  // Assigned only here, so a failed line never hands back a half-filled step.
  out = std::move(s);
  return true;
}

}  // namespace script

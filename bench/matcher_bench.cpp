// Names matched per second for each matcher kind, over a list of file names shaped like a real
// volume's (camera pictures, documents, source files, libraries, cache files, non-Latin names),
// and content bytes per second for the content kinds.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/search/matcher.h"

namespace {

// Sets the length of both lists in namelist, and so the number of names searched in one pass of
// widenames or narrownames.
constexpr size_t namecount = 300000;

// splitmix64: the same list on every machine and library.
struct sequence {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The result runs from 0 to n - 1, so callers add a base: 1 + below(12) is a month from 1 to 12.
  // n must not be zero, since it is the divisor.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // The array's length is deduced from the argument, so a table in makename can grow or shrink
  // without a count to keep in step.
  template <class t, size_t n>
  const t& pick(const t (&from)[n]) {
    return from[below(n)];
  }
};

// Turns UTF-8 into UTF-16 by hand: the lead byte gives the top bits and the number of bytes that
// follow, each adding six bits. For é, bytes C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 is 0xE9.
// Nothing is validated, so the input must be well-formed.
std::u16string widen(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    // Held unsigned because a plain char may be negative above 0x7F and would then pass the ASCII
    // test below.
    unsigned char c = utf8[i];
    char32_t cp;
    int more;
    if (c < 0x80) {
      cp = c, more = 0;
    } else if (c < 0xE0) {
      cp = c & 0x1F, more = 1;
    } else if (c < 0xF0) {
      cp = c & 0x0F, more = 2;
    } else {
      cp = c & 0x07, more = 3;
    }
    i++;
    // The check on i keeps a sequence cut off at the end of the string from reading past it.
    for (int k = 0; k < more && i < utf8.size(); k++, i++) cp = (cp << 6) | (utf8[i] & 0x3F);
    // Code points past 0xFFFF take two units: U+1F600 leaves 0xF600, which gives D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

// Each name takes a varying number of draws from r, so adding or removing a draw in one case
// changes the names that come after it. Kinds with two case labels get two tenths of the names,
// the others one tenth.
std::string makename(sequence& r) {
  static const char* const words[] = {
      "Annual",  "Report",  "budget", "Meeting", "notes",    "invoice",  "Draft",  "final",
      "Project", "summary", "Scan",   "letter",  "contract", "Q3",       "review", "plan",
      "résumé",  "Café",    "Отчёт",  "договор", "報告書",   "会议记录", "Ελλάδα", "Überblick",
  };
  static const char* const docexts[] = {".docx", ".doc", ".pdf", ".txt", ".xlsx", ".pptx", ".odt"};
  static const char* const srcexts[] = {".cpp", ".h", ".js", ".py", ".go", ".rs", ".json", ".o"};
  static const char* const stems[] = {"index",  "main",   "util",     "matcher", "config",
                                      "parser", "record", "__init__", "test_io", "README"};
  static const char* const libs[] = {"System.Runtime", "api-ms-win-core-file-l1-2-0",
                                     "libssl",         "Microsoft.Extensions.Logging",
                                     "vcruntime140",   "libcrypto"};
  char buffer[160];
  switch (r.below(10)) {
    case 0:
    case 1:  // camera pictures
      if (r.below(2)) {
        std::snprintf(buffer, sizeof buffer, "IMG_%04zu%02zu%02zu_%06zu.jpg", 2010 + r.below(15),
                      1 + r.below(12), 1 + r.below(28), r.below(240000));
      } else {
        std::snprintf(buffer, sizeof buffer, "DSC%05zu.JPG", r.below(100000));
      }
      return buffer;
    case 2:
    case 3: {  // documents
      std::string name = r.pick(words);
      // Up to three more words follow the first, and the same word may come up again.
      for (size_t n = r.below(4); n > 0; n--) name += std::string(" ") + r.pick(words);
      if (r.below(3) == 0) name += " (" + std::to_string(1 + r.below(9)) + ")";
      if (r.below(4) == 0) name += " " + std::to_string(2005 + r.below(20));
      return name + r.pick(docexts);
    }
    case 4:
    case 5:  // source trees
      // Two names in three keep the bare stem; the third gets a suffix from _0 to _99.
      return std::string(r.pick(stems)) + (r.below(3) ? "" : "_" + std::to_string(r.below(100))) +
             r.pick(srcexts);
    case 6:  // libraries
      if (r.below(2)) return std::string(r.pick(libs)) + ".dll";
      std::snprintf(buffer, sizeof buffer, "%s.so.%zu.%zu", r.pick(libs), r.below(4), r.below(20));
      return buffer;
    case 7: {  // caches and temporaries
      std::string name;
      for (int i = 0; i < 40; i++) name.push_back("0123456789abcdef"[r.below(16)]);
      // Half keep all 40 hex digits; the others use just the first eight, in the form
      // ~$01234567.tmp.
      return r.below(2) ? name : "~$" + name.substr(0, 8) + ".tmp";
    }
    case 8:  // media
      std::snprintf(buffer, sizeof buffer, "%02zu - Track %02zu.%s", 1 + r.below(20),
                    1 + r.below(20), r.below(2) ? "mp3" : "flac");
      return buffer;
    default:  // folders and long names
      if (r.below(2)) return r.pick(words);
      return std::string(r.pick(words)) + " - " + r.pick(words) + " - " + r.pick(words) +
             " - copy of the copy of " + r.pick(words) + r.pick(docexts);
  }
}

struct namelist {
  std::vector<std::u16string> wide;
  std::vector<std::string> narrow;  // the same names in UTF-8
  // Fills both lists in step, so an index means the same name in each. The fixed seed repeats the
  // same draws on every run.
  namelist() {
    sequence r{20240601};
    wide.reserve(namecount);
    narrow.reserve(namecount);
    for (size_t i = 0; i < namecount; i++) {
      narrow.push_back(makename(r));
      wide.push_back(widen(narrow.back()));
    }
  }
};

// The list is built at the first call and then shared by the benchmarks. They call this ahead of
// their timed loops, which keeps the building out of the measurements.
const namelist& names() {
  static const namelist list;
  return list;
}

void widenames(benchmark::State& state, int32_t flags, const char16_t* pattern) {
  const namelist& list = names();
  auto matcher = search::choosename(flags, pattern).matcher;
  size_t matched = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the matches of one pass and not a sum that grows
    // with the iterations.
    matched = 0;
    for (const std::u16string& name : list.wide) {
      // A new state for each name, so nothing carries over from the name before.
      search::scanstate scan;
      // Any result but -1 counts as a match, zero included.
      matched += matcher->find(name.data(), static_cast<uint32_t>(name.size()), scan, false) != -1;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(list.wide.size()));
  state.counters["matched"] = double(matched);
}

// The same measurement over the UTF-8 bytes, with the matcher taken from choosecontent instead of
// choosename.
void narrownames(benchmark::State& state, int32_t flags, const char* pattern) {
  const namelist& list = names();
  auto matcher = search::choosecontent(flags, pattern).matcher;
  size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const std::string& name : list.narrow) {
      search::scanstate scan;
      matched += matcher->find(reinterpret_cast<const uint8_t*>(name.data()),
                               static_cast<uint32_t>(name.size()), scan, false) != -1;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(list.narrow.size()));
  state.counters["matched"] = double(matched);
}

// Content in 64 KiB pieces, as a fragmented file is read run by run; the text is absent, so
// every byte is examined.
void content(benchmark::State& state, int32_t flags, const char* pattern) {
  const namelist& list = names();
  std::string text;
  for (size_t i = 0; text.size() < (8u << 20); i++) text += list.narrow[i] + "\n";
  constexpr size_t piece = 64 << 10;
  auto matcher = search::choosecontent(flags, pattern).matcher;
  for (auto _ : state) {
    // One state serves all the pieces of a pass, unlike the name benchmarks; the last argument of
    // find is false for the first piece only.
    search::scanstate scan;
    bool found = false;
    for (size_t at = 0; at < text.size() && !found; at += piece) {
      // The last piece may be shorter than 64 KiB.
      size_t n = std::min(piece, text.size() - at);
      found = matcher->find(reinterpret_cast<const uint8_t*>(text.data() + at),
                            static_cast<uint32_t>(n), scan, at != 0) != -1;
    }
    benchmark::DoNotOptimize(found);
  }
  // Credits the whole text to each iteration, which holds only while the pattern is not found: a
  // hit ends the loop early and would inflate the rate.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// These go unchanged to choosename and choosecontent as flags, so they must agree with the values
// those functions test.
constexpr int32_t literal = 0;
constexpr int32_t regexp = 2;
constexpr int32_t wildcard = 4;

}  // namespace

BENCHMARK_CAPTURE(widenames, widesubstring, literal, u"report");
// No table in makename contains this word, so this times a search without hits, against the common
// word above.
BENCHMARK_CAPTURE(widenames, widesubstring_rare, literal, u"quixotry");
BENCHMARK_CAPTURE(widenames, widesubstring_terms, literal, u"report;invoice;contract;budget");
BENCHMARK_CAPTURE(widenames, wideglob, wildcard, u"*.jpg");
BENCHMARK_CAPTURE(widenames, wideglob_rare, wildcard, u"*quixotry*");
BENCHMARK_CAPTURE(widenames, wideglob_terms, wildcard, u"*.txt;*.doc;*.pdf;img_2019*");
BENCHMARK_CAPTURE(widenames, wideregex, regexp, u"^img_\\d{8}_\\d+\\.jpg$");
BENCHMARK_CAPTURE(narrownames, substring, literal, "Report");
BENCHMARK_CAPTURE(narrownames, glob, wildcard, "*.jpg");
BENCHMARK_CAPTURE(narrownames, regex, regexp, "^IMG_[0-9]{8}_[0-9]+\\.jpg$");
// The three content patterns start with a word that no generated name contains, which keeps the
// scan running to the end of the text.
BENCHMARK_CAPTURE(content, substring, literal, "needle in the haystack");
BENCHMARK_CAPTURE(content, glob, wildcard, "needle*haystack");
BENCHMARK_CAPTURE(content, regex, regexp, "needle[0-9]+haystack");

BENCHMARK_MAIN();

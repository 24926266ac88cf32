/*
 * Finds out whether a regular expression is usable by compiling it locally with PCRE2 and running
 * it once, before any search is sent. The entry point picks the code-unit width: name patterns
 * become UTF-16 and go through the wide functions, content patterns stay bytes and go through the
 * narrow ones. One template drives both and stops at the first problem: a compile error, then an
 * unsupported construct, then a failed trial match. An empty string means that all three steps
 * passed.
 */
#include "tools/nvfind/pattern.h"

// Width 0 leaves PCRE2's unsuffixed names undefined, so both the _8 and _16 functions can be used
// here. It must come before the include.
#define PCRE2_CODE_UNIT_WIDTH 0
#include <pcre2.h>

#include <memory>
#include <string_view>

#include "platform/text.h"
#include "rpc/patterns.h"

namespace nvfind {
namespace {

// The options the service compiles with: ungreedy, and caseless for names. No UTF in either:
// names are plain code units and content is raw bytes.
constexpr uint32_t nameoptions = PCRE2_UNGREEDY | PCRE2_CASELESS;
constexpr uint32_t contentoptions = PCRE2_UNGREEDY;
// The service's trial match.
constexpr uint32_t scanoptions = PCRE2_PARTIAL_SOFT;
// Counted in ints, not bytes, as the DFA matcher expects. A pattern that needs more makes the
// trial match return an error.
constexpr size_t workspacesize = 1000;

std::string reason(int code) {
  PCRE2_UCHAR8 buffer[256];
  if (pcre2_get_error_message_8(code, buffer, sizeof buffer) < 0)
    return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(buffer);
}

// The same checks over one code-unit width.
struct narrow {
  using code = pcre2_code_8;
  static code* compile(const std::string& p, int& error, PCRE2_SIZE& offset) {
    return pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(p.data()), p.size(), contentoptions,
                           &error, &offset, nullptr);
  }
  static void free(code* c) { pcre2_code_free_8(c); }
  static uint32_t backrefs(const code* c) {
    uint32_t n = 0;
    pcre2_pattern_info_8(c, PCRE2_INFO_BACKREFMAX, &n);
    return n;
  }
  static int trial(const code* c) {
    std::unique_ptr<pcre2_match_data_8, void (*)(pcre2_match_data_8*)> data(
        pcre2_match_data_create_8(5, nullptr), pcre2_match_data_free_8);
    // Without memory for match data the trial is skipped: 0 is not negative, so the pattern
    // passes.
    if (!data) return 0;
    int workspace[workspacesize];
    static const uint8_t empty[1] = {};
    return pcre2_dfa_match_8(c, empty, 0, 0, scanoptions, data.get(), nullptr, workspace,
                             workspacesize);
  }
};

struct wide {
  using code = pcre2_code_16;
  static code* compile(const std::u16string& p, int& error, PCRE2_SIZE& offset) {
    return pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(p.data()), p.size(), nameoptions, &error,
                            &offset, nullptr);
  }
  static void free(code* c) { pcre2_code_free_16(c); }
  static uint32_t backrefs(const code* c) {
    uint32_t n = 0;
    pcre2_pattern_info_16(c, PCRE2_INFO_BACKREFMAX, &n);
    return n;
  }
  static int trial(const code* c) {
    std::unique_ptr<pcre2_match_data_16, void (*)(pcre2_match_data_16*)> data(
        pcre2_match_data_create_16(5, nullptr), pcre2_match_data_free_16);
    if (!data) return 0;
    int workspace[workspacesize];
    static const char16_t empty[1] = {};
    return pcre2_dfa_match_16(c, reinterpret_cast<PCRE2_SPTR16>(empty), 0, 0, scanoptions,
                              data.get(), nullptr, workspace, workspacesize);
  }
};

// Characters (code points) in the first units of s: what the user counts.
size_t characters(const std::string& s, size_t units) {
  // Counts the bytes that are not UTF-8 continuation bytes. For the bytes C3 A9 28 and units 3 the
  // result is 2.
  size_t n = 0;
  for (size_t i = 0; i < units && i < s.size(); ++i)
    if ((uint8_t(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}
size_t characters(const std::u16string& s, size_t units) {
  // Skipping low surrogates counts a surrogate pair once, by its first half.
  size_t n = 0;
  for (size_t i = 0; i < units && i < s.size(); ++i)
    if (s[i] < 0xDC00 || s[i] > 0xDFFF) ++n;
  return n;
}

template <class w, class str>
std::string problem(const str& pattern) {
  auto invalid = [&](size_t offset, const std::string& why) {
    return "invalid regular expression at offset " + std::to_string(characters(pattern, offset)) +
           ": " + why;
  };
  int error = 0;
  PCRE2_SIZE offset = 0;
  typename w::code* c = w::compile(pattern, error, offset);
  if (!c) return invalid(offset, reason(error));
  // Takes ownership only after the null check, and frees the compiled pattern on each return
  // below.
  std::unique_ptr<typename w::code, void (*)(typename w::code*)> owned(c, w::free);
  auto item = patterns::firstunsupported(std::basic_string_view<typename str::value_type>(pattern),
                                         w::backrefs(c) > 0);
  if (item) return invalid(item->offset, std::string(item->reason));
  // What the DFA matcher refuses at the very start shows on an empty subject.
  int rc = w::trial(c);
  // No match and a partial match are normal on an empty subject; other negative codes mean the
  // matcher gave up.
  if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && rc != PCRE2_ERROR_PARTIAL)
    return invalid(0, reason(rc));
  return "";
}

}  // namespace

std::string regexproblem(std::string_view utf8, bool name) {
  if (name) return problem<wide>(text::toutf16(utf8));
  return problem<narrow>(std::string(utf8));
}

}  // namespace nvfind

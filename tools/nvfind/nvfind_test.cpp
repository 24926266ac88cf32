/*
 * Table-driven tests that pin down the exact text and values a command-line file finder produces,
 * using only strings and structs built in memory. They follow a command from its arguments through
 * to its output: parse fills an options object, check judges and normalises that object, and
 * regexproblem explains patterns that cannot be used. formatline and its helpers then turn a
 * result into text, and statlines and statjson do the same for a single record. The functions that
 * can refuse input return a message, with an empty string for success, so the tables hold whole
 * messages and any change of wording must be made here too. Each test builds its own data, so no
 * order among the tests matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "tools/nvfind/format.h"
#include "tools/nvfind/options.h"
#include "tools/nvfind/pattern.h"
#include "tools/nvfind/stat.h"

namespace {

using namespace nvfind;

// Abbreviated long options are resolved by prefix: --reg fits one name, while --re fits four and
// is refused with the list of them. An exact name beats a longer one that begins the same way, so
// --recover is accepted although --recover-to also starts with it.
TEST(nvfindoptions, Parse) {
  struct {
    std::vector<std::string> args;
    // Conflicts are reported whichever order the options come in: "-d -i" and the grouped "-id"
    // give the same text. What counts for -c is that it was given, not that its text is non-empty.
    std::string error;  // "" for success
    // The options add up in this number: -d gives 1, -r gives 2, -g gives 4 and -i gives 24, so
    // "--index -r" is 24 + 2 = 26. -r and -g replace each other instead of adding, which is why
    // "-g -r" gives 2 and not 6.
    int32_t flags;
    // Path and pattern are the first and second operands, wherever the options stand among them.
    // In "-c -d C:" the -d is used up as the text of -c, so flags stay 0 and C: is still the path.
    std::string path, pattern;
  } cases[] = {
      {{"C:"}, "", 0, "C:", ""},
      {{"-g", "C:\\Users", "*.txt"}, "", 4, "C:\\Users", "*.txt"},
      {{"-g", "-r", "C:", "a.*"}, "", 2, "C:", "a.*"},  // the last kind wins
      // the index: every row, names of files in use only
      {{"-i", "C:", "x"}, "", 24, "C:", "x"},
      {{"--index", "-r", "C:", "x"}, "", 26, "C:", "x"},
      {{"--in", "-g", "C:"}, "", 28, "C:", ""},  // the one option that begins so
      {{"-qi", "C:"}, "", 24, "C:", ""},
      {{"-d", "-i", "C:", "x"},
       "--index holds the files in use only: it cannot be combined with -d",
       0,
       "",
       ""},
      {{"C:", "-id"},
       "--index holds the files in use only: it cannot be combined with -d",
       0,
       "",
       ""},
      {{"--index", "-c", "x", "C:"},
       "--index holds names only, no content: it cannot be combined with -c",
       0,
       "",
       ""},
      {{"-c", "", "-i", "C:"},  // an empty TEXT is -c all the same
       "--index holds names only, no content: it cannot be combined with -c",
       0,
       "",
       ""},
      {{"--index=1", "C:"}, "option --index takes no value", 0, "", ""},
      {{"--build-index"}, "--build-index needs a DRIVE", 0, "", ""},
      {{"--build-index", "C:", "x"}, "unexpected argument x", 0, "", ""},
      {{"--build-index=1", "C:"}, "unexpected argument C:", 0, "", ""},
      {{"--b"}, "--build-index needs a DRIVE", 0, "", ""},
      {{"--c", "C:"}, "option --c is ambiguous: --content, --check", 0, "", ""},
      {{"--", "-d", "x"}, "", 0, "-d", "x"},
      {{"-dr", "C:", "x"}, "", 3, "C:", "x"},            // grouped short options
      {{"C:", "x", "-d"}, "", 1, "C:", "x"},             // options after the operands
      {{"C:", "--", "-d"}, "", 0, "C:", "-d"},           // "--" ends them anywhere
      {{"-c", "-d", "C:"}, "", 0, "C:", ""},             // an option's value may begin with -
      {{"--deleted", "--glob", "C:"}, "", 5, "C:", ""},  // long forms
      {{"--reg", "C:"}, "", 2, "C:", ""},                // an unambiguous abbreviation
      {{"--content=x", "C:"}, "", 0, "C:", ""},          // a value after "="
      {{}, "PATH is missing", 0, "", ""},
      {{"-ql"}, "PATH is missing", 0, "", ""},
      {{"C:", "a", "b"}, "unexpected argument b", 0, "", ""},
      {{"--bogus", "C:"}, "unknown option --bogus", 0, "", ""},
      {{"-qx", "C:"}, "unknown option -x", 0, "", ""},
      {{"--re", "C:"},
       "option --re is ambiguous: --regex, --recover, --recover-to, --refresh",
       0,
       "",
       ""},
      {{"--json=1", "C:"}, "option --json takes no value", 0, "", ""},
      {{"-c"}, "option -c needs a TEXT", 0, "", ""},
      {{"C:", "-qc"}, "option -c needs a TEXT", 0, "", ""},
      {{"C:", "--content"}, "option --content needs a TEXT", 0, "", ""},
      {{"--check"}, "--check needs a DRIVE", 0, "", ""},
      {{"--recover", "C:", "5"}, "--recover needs DRIVE ENTRY OUTFILE", 0, "", ""},
      {{"--recover", "C:", "x", "out"}, "ENTRY must be a record number", 0, "", ""},
      {{"-d", "C:", "--recover-to"}, "--recover-to needs a DIR", 0, "", ""},
      {{"--drives", "8", "C:"}, "unexpected argument C:", 0, "", ""},
      {{"--drives=x"}, "--drives takes a number for KIND", 0, "", ""},
      {{"C:", "--recover-to", "/tmp"}, "--recover-to recovers deleted files: add -d", 0, "", ""},
      {{"-d", "C:", "--keep-partial"},
       "--keep-partial is for a recovery: add --recover or --recover-to",
       0,
       "",
       ""},
      {{"--raw", "C:"}, "--raw is for a recovery: add --recover or --recover-to", 0, "", ""},
      {{"-d", "C:", "--recover-to", "/tmp", "--keep-partial", "--raw"}, "", 1, "C:", ""},
  };
  // A fresh options object per row keeps one row's flags from leaking into the next. Rows that
  // expect an error stop after the message, so the zero and empty fields in them are placeholders
  // and say nothing about what parse leaves behind on failure.
  for (const auto& c : cases) {
    options o;
    EXPECT_EQ(parse(c.args, o), c.error) << testing::PrintToString(c.args);
    if (!c.error.empty()) continue;
    EXPECT_EQ(o.flags, c.flags);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.pattern, c.pattern);
  }
  // --build-index DRIVE, search flags and all
  struct {
    std::vector<std::string> args;
    // The drive is expected just as typed, "d:" included, because parse does not judge or
    // normalise it. That is also why "--build-index=1 C:" above complains about the extra argument
    // C: and not about the drive 1.
    std::string drive;
    int32_t flags;
    // The default lets rows without --refresh leave the last value out while still checking that
    // refresh stays false.
    bool refresh = false;
  } builds[] = {
      {{"--build-index", "C:"}, "C:", 0},
      {{"--build-index=d:"}, "d:", 0},
      {{"--bu", "C:", "-q"}, "C:", 0},
      {{"-i", "--build-index", "C:"}, "C:", 24},
      {{"--build-index", "--refresh", "C:"}, "C:", 0, true},
      {{"--build-index", "C:", "--refresh"}, "C:", 0, true},
      {{"--refresh", "--build-index=C:"}, "C:", 0, true},
  };
  for (const auto& b : builds) {
    options o;
    EXPECT_EQ(parse(b.args, o), "") << testing::PrintToString(b.args);
    EXPECT_EQ(o.what, action::buildindex);
    EXPECT_EQ(o.drive, b.drive);
    EXPECT_EQ(o.flags, b.flags);
    EXPECT_EQ(o.refresh, b.refresh) << testing::PrintToString(b.args);
  }
  // --refresh is refused both for a plain search and beside another action, here --check with a
  // valid drive.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--refresh", "C:"}, {"--refresh", "--check", "C:"}}) {
    options o;
    EXPECT_EQ(parse(args, o), "--refresh is for --build-index") << testing::PrintToString(args);
  }
  {
    // --refresh must not be swallowed as the DRIVE that --build-index is still waiting for; the
    // missing drive is reported instead.
    options o;
    EXPECT_EQ(parse({"--build-index", "--refresh"}, o), "--build-index needs a DRIVE");
  }
  options o;
  // The action's three operands are split over drive, entry and outfile, with entry converted to a
  // number. The -q in front shows that ordinary options may precede the action.
  EXPECT_EQ(parse({"-q", "--recover", "C:", "155", "out.bin"}, o), "");
  EXPECT_EQ(o.what, action::recover);
  EXPECT_EQ(o.drive, "C:");
  EXPECT_EQ(o.entry, 155);
  EXPECT_EQ(o.outfile, "out.bin");
  EXPECT_TRUE(o.quiet);
  // "-5" is taken as the ENTRY operand in spite of its dash, and then refused because it is not a
  // record number. It is not reported as an unknown option.
  EXPECT_EQ(parse({"--recover", "C:", "-5", "out.bin"}, o), "ENTRY must be a record number");
  // Start again from defaults: quiet is already true from the earlier call, so without this the
  // check of -q below could pass on the old value.
  o = {};
  EXPECT_EQ(parse({"--drives", "8", "-q"}, o), "");
  EXPECT_EQ(o.what, action::drives);
  EXPECT_EQ(o.driveskind, 8);
  EXPECT_TRUE(o.quiet);
  o = {};
  // The same number may be joined with "=" or follow as a separate argument, as in the call
  // before.
  EXPECT_EQ(parse({"--drives=1"}, o), "");
  EXPECT_EQ(o.driveskind, 1);
  o = {};
  // Three format choices compete here: the 0 and l inside the group, then --json, then a separate
  // -l. The group also has to leave quiet set, since -q is not a format.
  EXPECT_EQ(parse({"-ql0", "--json", "-l", "C:"}, o), "");  // the last format wins
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.output, format::longform);
  o = {};
  // -h comes last and still wins, and the operand C: beside a complete "--check x" raises no
  // error.
  EXPECT_EQ(parse({"C:", "--check", "x", "-h"}, o), "");  // help wins over the rest
  EXPECT_EQ(o.what, action::help);
}

// What the service would refuse is refused before the call, with the reason.
TEST(nvfindoptions, Check) {
  // The messages are the offending value in double quotes followed by one of these tails. A value
  // with a control character is shown in shell quoting instead, as in the row where a newline
  // follows the C.
  const std::string tail = " is not a drive: give a letter and a colon, such as C:";
  const std::string nodrive =
      " does not begin with a drive: give a drive and an optional folder, such as C: or "
      "C:\\Users";
  struct {
    // The action selects which field is judged: a search looks at path, while check, recover and
    // buildindex look at drive. The options are filled in by hand here, so parse plays no part in
    // the result.
    action what;
    std::string drive, path, pattern, content;
    int32_t flags;
    std::string error;   // "" for success
    // Normalising makes the drive letter upper case and, for a bare drive, drops a trailing
    // backslash: "d:\" becomes "D:". A search path keeps its folder unchanged, so "c:\Users\a b"
    // becomes "C:\Users\a b". Error messages quote the value as typed, lower case included.
    std::string normal;  // the drive or path as sent
  } cases[] = {
      {action::check, "c:", "", "", "", 0, "", "C:"},
      {action::check, "C:", "", "", "", 0, "", "C:"},
      {action::check, "d:\\", "", "", "", 0, "", "D:"},
      {action::recover, "z:", "", "", "", 0, "", "Z:"},
      {action::buildindex, "c:", "", "", "", 0, "", "C:"},
      {action::buildindex, "c:\\", "", "", "", 0, "", "C:"},
      {action::buildindex, "C:\\Users", "", "", "", 0, "DRIVE \"C:\\Users\"" + tail, ""},
      {action::buildindex, "", "", "", "", 0, "DRIVE \"\"" + tail, ""},
      {action::check, "CC:", "", "", "", 0, "DRIVE \"CC:\"" + tail, ""},
      {action::check, "C", "", "", "", 0, "DRIVE \"C\"" + tail, ""},
      {action::check, "", "", "", "", 0, "DRIVE \"\"" + tail, ""},
      {action::check, "1:", "", "", "", 0, "DRIVE \"1:\"" + tail, ""},
      {action::check, "c:\\x", "", "", "", 0, "DRIVE \"c:\\x\"" + tail, ""},
      {action::recover, "CC:", "", "", "", 0, "DRIVE \"CC:\"" + tail, ""},
      {action::recover, "\xC3\x89:", "", "", "", 0, "DRIVE \"\xC3\x89:\"" + tail, ""},
      {action::search, "", "c:", "", "", 0, "", "C:"},
      {action::search, "", "c:\\Users\\a b", "", "", 0, "", "C:\\Users\\a b"},
      {action::search, "", "", "", "", 0,
       "PATH is empty: give a drive and an optional folder, such as C: or C:\\Users", ""},
      {action::search, "", "C", "", "", 0, "PATH \"C\"" + nodrive, ""},
      {action::search, "", "CC:", "", "", 0, "PATH \"CC:\"" + nodrive, ""},
      {action::search, "", "1:", "", "", 0, "PATH \"1:\"" + nodrive, ""},
      {action::search, "", "c:Users", "", "", 0,
       "PATH \"c:Users\" needs a \\ between the drive and the folder, such as c:\\Users", ""},
      {action::search, "", "C:/Users", "", "", 0,
       "PATH \"C:/Users\" needs a \\ between the drive and the folder, such as C:\\Users", ""},
      {action::search, "", "C\n:", "", "", 0, "PATH 'C'$'\\n'':'" + nodrive, ""},
      // lengths in UTF-16 units: 65,535 go, 65,536 do not; a surrogate pair counts two
      {action::search, "", "C:", std::string(65535, 'a'), "", 0, "", "C:"},
      {action::search, "", "C:", std::string(65536, 'a'), "", 0,
       "the pattern is too long: 65536 UTF-16 units, and the service takes at most 65535", ""},
      {action::search, "", "C:", "", std::string(65536, 'a'), 0,
       "the content text is too long: 65536 UTF-16 units, and the service takes at most 65535", ""},
      {action::search, "", "C:\\" + std::string(65533, 'a'), "", "", 0,
       "PATH is too long: 65536 UTF-16 units, and the service takes at most 65535", ""},
      {action::search, "", "C:", "",
       [] {
         std::string s;
         // Each of these characters takes two UTF-16 units, so 32,768 of them make 65,536, one
         // over the limit. Counting characters would give 32,768 and let the text through;
         // counting UTF-8 bytes would give 131,072 and the wrong number in the message.
         for (int i = 0; i < 32768; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600
         return s;
       }(),
       0, "the content text is too long: 65536 UTF-16 units, and the service takes at most 65535",
       ""},
      // regular expressions only under -r, the name's and the content's
      {action::search, "", "C:", "(", "", 0, "", "C:"},
      {action::search, "", "C:", "(", "", 2,
       "invalid regular expression at offset 1: missing closing parenthesis", ""},
      {action::search, "", "C:", "", "[z-a]", 2,
       "invalid regular expression at offset 3: range out of order in character class (in the "
       "content text)",
       ""},
  };
  for (const auto& c : cases) {
    options o;
    o.what = c.what;
    o.drive = c.drive;
    o.path = c.path;
    o.pattern = c.pattern;
    o.content = c.content;
    o.flags = c.flags;
    // Some rows hold 65,536 characters, so only the first 20 of path and pattern are printed on
    // failure.
    EXPECT_EQ(check(o), c.error) << c.drive << c.path.substr(0, 20) << c.pattern.substr(0, 20);
    if (!c.error.empty()) continue;
    // check rewrites the options in place, so the normalised value is read back from the same
    // object, from path for a search and from drive for the other actions.
    EXPECT_EQ(c.what == action::search ? o.path : o.drive, c.normal);
  }
}

// Patterns the service cannot compile or cannot run: PCRE2's reason and the offset in
// characters; names are compiled over UTF-16 and caseless, content over bytes.
TEST(nvfindpattern, RegexProblems) {
  // These prefixes serve the constructs that are valid syntax but that the DFA matcher cannot run.
  // The offset is where the construct begins: in "x|(a)\1" five characters precede the
  // back-reference, hence 5.
  const std::string at = "invalid regular expression at offset ";
  const std::string reference = "a back-reference or a condition on a group is not supported";
  struct {
    // Offsets must not depend on the encoding. In the rows with an accented letter and an emoji
    // before "(", the offset is 3 for both kinds of pattern, although the same place is 4 in
    // UTF-16 units and 7 in UTF-8 bytes.
    std::string pattern;
    bool name;
    // Finding a verb or \K takes more than a text search: inside \Q...\E, a class or a comment the
    // same characters are harmless. In the last row (?x: ends with its group, so the second # is a
    // literal and the verb after it counts, at offset 9.
    std::string problem;
  } cases[] = {
      {"^summary\\.txt$", true, ""},
      {"a.*?b|c[0-9]+", false, ""},
      {"(?=a)b", true, ""},  // lookahead: the DFA matcher runs it
      {"(", true, "invalid regular expression at offset 1: missing closing parenthesis"},
      {"(", false, "invalid regular expression at offset 1: missing closing parenthesis"},
      {"[z-a]", true,
       "invalid regular expression at offset 3: range out of order in character class"},
      {"a{2,1}", false,
       "invalid regular expression at offset 5: numbers out of order in {} quantifier"},
      {"\\", true, "invalid regular expression at offset 1: \\ at end of pattern"},
      // the offset counts characters: two before the parenthesis, however they are encoded
      {"\xC3\xA9\xF0\x9F\x98\x80(", true,
       "invalid regular expression at offset 3: missing closing parenthesis"},
      {"\xC3\xA9\xF0\x9F\x98\x80(", false,
       "invalid regular expression at offset 3: missing closing parenthesis"},
      {std::string(60000, '('), true,
       "invalid regular expression at offset 251: parentheses are too deeply nested"},
      // what the DFA matcher cannot run, with where it is
      {"(a)\\1", true, at + "3: " + reference},
      {"(?<n>a)\\k<n>", false, at + "7: " + reference},
      {"(a)(?(1)a|b)", true, at + "3: " + reference},
      {"x|(a)\\1", true, at + "5: " + reference},
      {"\\Ka", true, at + "0: \\K is not supported"},
      {"ab\\K", false, at + "2: \\K is not supported"},
      {"a(*COMMIT)b", true, at + "1: a backtracking verb is not supported"},
      {"(*MARK:x)a", false, at + "0: a backtracking verb is not supported"},
      {"\\Q\\K(*COMMIT)\\E[(*SKIP)]", true, ""},  // quoted and in a class: plain characters
      {"a(?#(*COMMIT)", false, ""},               // in comments: none
      {"(?x)\xC3\xA9 # (*COMMIT) \\K\n", true, ""},
      {"(?x:\xC3\xA9#\n)#(*COMMIT)", true, at + "9: a backtracking verb is not supported"},
  };
  // One row is 60,000 parentheses long, so the pattern is cut for the failure note; the name flag
  // tells apart rows that share a pattern.
  for (const auto& c : cases)
    EXPECT_EQ(regexproblem(c.pattern, c.name), c.problem) << c.pattern.substr(0, 20) << c.name;
}

TEST(nvfindformat, Lines) {
  // The fields are the entry, the size, the time in 100-nanosecond steps since 1601 and the path.
  // The path holds backslashes, a space and quotes, so the formats that escape differ visibly from
  // those that do not.
  found f{155, 1234, 130386567020000000LL, "C:\\dir\\a \"b\".txt"};  // 2014-03-07 09:05:02
  EXPECT_EQ(formatline(format::plain, f), "C:\\dir\\a \"b\".txt\n");
  // The terminator is appended as a char because a string literal ending in \0 would lose it on
  // conversion to std::string.
  EXPECT_EQ(formatline(format::nul, f), std::string("C:\\dir\\a \"b\".txt") + '\0');
  EXPECT_EQ(formatline(format::longform, f),
            "155\t1234\t2014-03-07T09:05:02Z\tC:\\dir\\a \"b\".txt\n");
  // The size and entry are JSON numbers, while each backslash and quote in the path gains a
  // backslash.
  EXPECT_EQ(formatline(format::json, f),
            "{\"entry\":155,\"size\":1234,\"mtime\":\"2014-03-07T09:05:02Z\","
            "\"path\":\"C:\\\\dir\\\\a \\\"b\\\".txt\"}\n");
  // A deleted listing's share of reused clusters: REUSED before the path, "reused" in JSON.
  found d = f;
  d.deleted = true;
  // The share is held in thousandths. The long form rounds up to a whole percent, so 371 shows as
  // 38% and even 1 shows as 1% and not 0%. JSON keeps the exact fraction without trailing zeros,
  // so 500 is 0.5. The value -1 stands for an unknown share and becomes "?" or null.
  for (auto [thousandths, column, json] : {std::tuple{0, "0%", "0"},
                                           {1, "1%", "0.001"},
                                           {371, "38%", "0.371"},
                                           {500, "50%", "0.5"},
                                           {1000, "100%", "1"},
                                           {-1, "?", "null"}}) {
    d.reused = thousandths;
    EXPECT_EQ(formatline(format::longform, d), std::string("155\t1234\t2014-03-07T09:05:02Z\t") +
                                                   column + "\tC:\\dir\\a \"b\".txt\n");
    EXPECT_EQ(
        formatline(format::json, d),
        std::string("{\"entry\":155,\"size\":1234,\"mtime\":\"2014-03-07T09:05:02Z\",\"reused\":") +
            json + ",\"path\":\"C:\\\\dir\\\\a \\\"b\\\".txt\"}\n");
  }
  // A time of zero means there is none and gives an empty string, not a date in 1601.
  EXPECT_EQ(isotime(0), "");
  // This value is the distance from 1601 to the Unix epoch, 11,644,473,600 seconds, in
  // 100-nanosecond steps.
  EXPECT_EQ(isotime(116444736000000000LL), "1970-01-01T00:00:00Z");
  EXPECT_EQ(jsonstring("a\nb\x01\xff"), "\"a\\nb\\u0001\xEF\xBF\xBD\"");
}

// An index build's line: a spinner and the count while no total is known, else a bar and a
// percentage that stays below 100 until the line is cleared.
TEST(nvfindformat, ProgressLines) {
  // The bar is 40 cells wide and rounds down: 1 of 3 is 13.3 cells, so 13 are filled. At the cap
  // of 99% it is 39.6 cells, so the last dot remains.
  const std::string dots(40, '.'), hashes(40, '#');
  struct {
    // Odd counts must still give a sensible line: a negative done shows as 0, a total of zero or
    // less counts as unknown, and done may exceed total. The INT64_MAX row is there because a
    // plain done * 100 would overflow.
    int64_t done, total;
    // The frame picks one of four spinner characters and wraps, so 4 looks like 0 again. It has no
    // effect once a bar is drawn, as the row with frame 7 shows.
    unsigned frame;
    std::string line;
  } cases[] = {
      {0, 0, 0, "| 0 MFT records read"},
      {4096, 0, 1, "/ 4096 MFT records read"},
      {4096, 0, 2, "- 4096 MFT records read"},
      {5, 0, 3, "\\ 5 MFT records read"},
      {5, 0, 4, "| 5 MFT records read"},
      {-3, 0, 0, "| 0 MFT records read"},
      {5, -1, 0, "| 5 MFT records read"},
      {0, 1000, 0, "[" + dots + "]  0%  0 of 1000 MFT records"},
      {1, 3, 0, "[" + hashes.substr(0, 13) + dots.substr(13) + "] 33%  1 of 3 MFT records"},
      {500, 1000, 7,
       "[" + hashes.substr(0, 20) + dots.substr(20) + "] 50%  500 of 1000 MFT records"},
      {1000, 1000, 0, "[" + hashes.substr(0, 39) + ".] 99%  1000 of 1000 MFT records"},
      {3000, 1000, 0, "[" + hashes.substr(0, 39) + ".] 99%  3000 of 1000 MFT records"},
      {INT64_MAX, INT64_MAX, 0,
       "[" + hashes.substr(0, 39) +
           ".] 99%  9223372036854775807 of 9223372036854775807 MFT records"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(progressline(c.done, c.total, c.frame), c.line) << c.done << " " << c.total;
}

// What ls shows on a terminal (--quoting-style=shell-escape) for a name with control
// characters; other names stay as they are, since paths hold backslashes and spaces anyway.
TEST(nvfindformat, TerminalEscapes) {
  struct {
    // An escaped name alternates between '...' for plain text and $'...' for control characters,
    // so "a, newline, b" becomes 'a'$'\n''b'. Neighbouring control characters share one $'...',
    // and a name that starts with one gets an empty '' first. Characters without a short escape
    // are written byte by byte in octal. An apostrophe is escaped only when the name needs quoting
    // anyway, so "it's" stays as it is.
    std::string name, shown;
  } cases[] = {
      {"C:\\dir\\a b.txt", "C:\\dir\\a b.txt"},
      {"it's", "it's"},
      {"\xE6\x97\xA5 \xC3\xA9", "\xE6\x97\xA5 \xC3\xA9"},
      {"a\nb", "'a'$'\\n''b'"},
      {"\nb", "''$'\\n''b'"},
      {"a\n", "'a'$'\\n'"},
      {"\n\n", "''$'\\n\\n'"},
      {"a\x1B[2Jb", "'a'$'\\033''[2Jb'"},
      {"x\x7F", "'x'$'\\177'"},
      {"t\tu", "'t'$'\\t''u'"},
      {"c\\d\x01", "'c\\d'$'\\001'"},
      {"\xC3\xA9\x01", "'\xC3\xA9'$'\\001'"},
      {"a\xC2\x9B"
       "b",
       "'a'$'\\302\\233''b'"},  // U+009B, a C1 control (CSI)
      {"a'b\n", "'a'\\''b'$'\\n'"},
      {std::string("a\0b", 3), "'a'$'\\000''b'"},
      // a bidi override would show "txt.exe" as "exe.txt"
      {"cod\xE2\x80\xAE"
       "txt.exe",
       "'cod'$'\\342\\200\\256''txt.exe'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellescape(c.name), c.shown) << c.shown;

  // The time is 0, so the long form below has an empty column: two tabs in a row keep the path in
  // its usual place.
  found f{69, 22, 0, "H:\\hostile\\line\nbreak.txt"};
  EXPECT_EQ(formatline(format::plain, f, true), "'H:\\hostile\\line'$'\\n''break.txt'\n");
  EXPECT_EQ(formatline(format::longform, f, true),
            "69\t22\t\t'H:\\hostile\\line'$'\\n''break.txt'\n");
  // exact where a program reads the output
  EXPECT_EQ(formatline(format::plain, f, false), f.path + "\n");
  // The NUL-terminated and JSON forms ignore the terminal flag: their readers need the real name,
  // and JSON escapes the newline by its own rules.
  EXPECT_EQ(formatline(format::nul, f, true), f.path + std::string(1, '\0'));
  EXPECT_EQ(
      formatline(format::json, f, true),
      "{\"entry\":69,\"size\":22,\"mtime\":\"\",\"path\":\"H:\\\\hostile\\\\line\\nbreak.txt\"}\n");

  // A NUL would cut a name where a program reads it, and end a -0 record early: escaped in
  // lines wherever they go, no -0 record at all, exact in JSON.
  found z{70, 1, 0, std::string("X:\\live\\a\0/etc/passwd_live", 26)};
  const std::string zshown = "'X:\\live\\a'$'\\000''/etc/passwd_live'";
  // Unlike a newline, which is escaped only for a terminal, the NUL must give the same result with
  // the flag on or off.
  for (bool terminal : {false, true}) {
    EXPECT_EQ(formatline(format::plain, z, terminal), zshown + "\n");
    EXPECT_EQ(formatline(format::longform, z, terminal), "70\t1\t\t" + zshown + "\n");
    // An empty string means the result is left out of this format altogether, without even a
    // terminator.
    EXPECT_EQ(formatline(format::nul, z, terminal), "");
    EXPECT_EQ(formatline(format::json, z, terminal),
              "{\"entry\":70,\"size\":1,\"mtime\":\"\",\"path\":\"X:\\\\live\\\\a\\u0000/etc/"
              "passwd_live\"}\n");
  }
}

}  // namespace

// The attribute bits by name: a folder's $FILE_NAME sets both directory bits and says it once;
// bits without a name stay visible as a number.
TEST(nvfindstat, AttributeNames) {
  struct {
    // Names are listed from the lowest bit up: 0x27 is 0x1 + 0x2 + 0x4 + 0x20, giving read-only,
    // hidden, system, archive. The type is signed, so the row with only the top bit set is a
    // negative number that must still print as plain hexadecimal.
    int32_t bits;
    std::string names;
  } cases[] = {
      {0, "none"},
      {0x20, "archive"},
      {0x27, "read-only, hidden, system, archive"},
      {0x10000010, "directory"},
      {0x10000000, "directory"},
      {0x20 | 0x80000, "archive, 0x80000"},
      {int32_t(0x80000000), "0x80000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(nvfind::attributenames(c.bits), c.names) << c.bits;
}

// A record with more than was sent says how many of each list were left out, and a deleted
// one whose reuse could not be told says so instead of a share.
TEST(nvfindstat, WhatWasLeftOutIsSaid) {
  // Only a few fields are filled in. The expected "not in use" and "reused: not known" lines
  // therefore rest on the struct's defaults, and changing those defaults would break this test.
  searchservice::fileproperties p;
  p.entry = 9;
  p.streamsmore = 1;
  // The run starts at cluster 0 of the file and covers 2 clusters. The -1 marks it as having no
  // place on the disk, which reads "a hole" in the text and null in JSON.
  p.runs.push_back({0, 2, -1});
  p.runsmore = 7;
  // Two problems share one string, separated by a newline, and the text output must put its
  // "problem: " label before each.
  p.problem = u"extension record 148 cannot be read\nthe $Bitmap cannot be read";
  const std::string lines = nvfind::statlines(p);
  // Each line is searched for separately, so the order of the lines and any further ones are left
  // open.
  for (const char* line :
       {"state: not in use (deleted)\n", "streams not shown: 1\n", "reused: not known\n",
        "  vcn 0: 2 clusters, a hole\n", "name: none left in the record\n", "runs not shown: 7\n",
        "problem: extension record 148 cannot be read\n", "problem: the $Bitmap cannot be read\n"})
    EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
  p.namesmore = 3;  // none sent, but some left out: not "none"
  EXPECT_NE(nvfind::statlines(p).find("names not shown: 3\n"), std::string::npos);
  EXPECT_EQ(nvfind::statlines(p).find("name: none"), std::string::npos);
  // JSON keeps the empty list and the count of omitted names side by side, so a reader can tell
  // "none sent" from "none exist".
  const std::string json = nvfind::statjson(p);
  for (const char* field : {"\"names\":[],\"namesmore\":3", "\"streamsmore\":1", "\"runsmore\":7",
                            "\"lcn\":null", "\"reused\":null"})
    EXPECT_NE(json.find(field), std::string::npos) << field << json;
}

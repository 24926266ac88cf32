/*
 * Tests the settings store at two levels. The registrystore tests feed text straight to a store's
 * parse and look values up with find, or check the UTF-16 length count, so they touch no hive
 * file. The registryfiles tests go through the process-wide functions, with environment variables
 * pointing each hive at a file in a temporary folder. Those functions cache a hive once loaded, so
 * a test that changes a file or a variable calls reload before it reads again.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// A store matches keys as the file spells them, hive name included; the process-wide functions
// take them without it.
const char* kKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters";

TEST(registrystore, ReadsStringsDwordsAndEscapes) {
  registry::store s;
  // The backslash ending the hex line joins it to the next one, so bin has three bytes. Type 2
  // data is UTF-16LE with a terminator, which must not appear in the decoded text.
  s.parse(
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\r\n"
      "\"min\"=dword:0000002a\r\n"
      "\"logfile\"=\"C:\\\\log\\\\a \\\"q\\\".txt\"\r\n"
      "\"bin\"=hex:01,02,\\\r\n"
      "  03\r\n"
      "\"exp\"=hex(2):79,00,65,00,73,00,00,00\r\n");
  EXPECT_TRUE(s.problems().empty());
  const registry::value* v = s.find(kKey, "MIN");  // names compare without case
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, registry::regdword);
  EXPECT_EQ(v->number, 42u);
  // Lowercases the first four letters of the key, so key lookup is checked for case as well as
  // value names.
  v = s.find(std::string(kKey).replace(0, 4, "hkey"), "logfile");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->text, "C:\\log\\a \"q\".txt");
  v = s.find(kKey, "bin");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->bytes, (std::vector<uint8_t>{1, 2, 3}));
  v = s.find(kKey, "exp");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, registry::regexpandsz);
  EXPECT_EQ(v->text, "yes");
}

TEST(registrystore, Utf16FileWithByteOrderMark) {
  std::string text = "Windows Registry Editor Version 5.00\n[K]\n\"a\"=\"\xC3\xA9\"\n";
  // encode as UTF-16LE by hand (the text is ASCII but for one two-byte sequence)
  std::string wide = "\xFF\xFE";
  for (size_t i = 0; i < text.size(); ++i) {
    if (uint8_t(text[i]) == 0xC3) {
      wide += '\xE9';
      wide += '\0';
      // Steps over the second byte of the sequence: C3 A9 became the single unit 00E9, written low
      // byte first.
      ++i;
      continue;
    }
    wide += text[i];
    wide += '\0';
  }
  registry::store s;
  s.parse(wide);
  ASSERT_TRUE(s.problems().empty());
  ASSERT_NE(s.find("K", "a"), nullptr);
  EXPECT_EQ(s.find("K", "a")->text, "\xC3\xA9");
}

TEST(registrystore, MalformedFileIsReadUpToTheBadLine) {
  struct testcase {
    const char* text;
    int line;
  } cases[] = {
      {"Windows Registry Editor Version 5.00\n[K]\n\"a\"=dword:1\n\"b\"=dword:xyz\n\"c\"=\"z\"\n",
       4},
      {"Windows Registry Editor Version 5.00\n[K]\n\"a\"=dword:1\n\"b\"=\"open\n\"c\"=\"z\"\n", 4},
      {"Windows Registry Editor Version 5.00\n[K]\n\"a\"=dword:1\n[K2\n", 4},
      {"Windows Registry Editor Version 5.00\n[K]\n\"a\"=dword:1\n\"b\" dword:2\n", 4},
      {"Windows Registry Editor Version 5.00\n[K]\n\"a\"=dword:1\n\"b\"=dword:123456789\n", 4},
  };
  for (const auto& c : cases) {
    registry::store s;
    s.parse(c.text);
    ASSERT_EQ(s.problems().size(), 1u) << c.text;
    EXPECT_EQ(s.problems()[0].line, c.line) << c.text;
    // The value before the bad line stays; one after it must not be picked up, even where that
    // later line is well formed.
    ASSERT_NE(s.find("K", "a"), nullptr) << c.text;
    EXPECT_EQ(s.find("K", "c"), nullptr) << c.text;
  }
  // Without the header the first line is already the bad one, so nothing is kept.
  registry::store s;
  s.parse("[K]\n\"a\"=dword:1\n");
  ASSERT_EQ(s.problems().size(), 1u);
  EXPECT_EQ(s.problems()[0].line, 1);
  EXPECT_EQ(s.find("K", "a"), nullptr);
}

// A bad byte counts as one unit and decoding resumes at the very next byte. F0 41 is therefore 2
// units: one replacement for F0, then the letter.
TEST(registrystore, Utf16LengthCountsWhatTheConversionMakes) {
  struct testcase {
    const char* utf8;
    size_t units;
  } cases[] = {
      {"", 0},
      {"yes", 3},
      {"\xC3\xA9t\xC3\xA9", 3},  // two-byte sequences
      {"\xE6\x97\xA5", 1},       // three bytes, one unit
      {"\xF0\x9F\x98\x80", 2},   // a surrogate pair
      {"\x80\x80\x80", 3},       // stray continuation bytes: one U+FFFD each
      {"\xFF", 1},               // no lead byte at all
      {"\xF0\x41", 2},           // a cut four-byte sequence, then 'A'
      {"a\xC3", 2},              // cut at the end
      {"\xED\xA0\x80", 3},       // an encoded surrogate is three bad bytes
  };
  for (const auto& c : cases) EXPECT_EQ(registry::utf16length(c.utf8), c.units) << c.utf8;
}

// Gives each test its own pair of hive files. The process id in the folder name keeps test
// programs running at the same time apart.
class registryfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nvreg." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    // The folder "sub" is not created here, so the first write to this hive has to make it.
    setenv("NUVREL_HKCU", (dir_ / "sub" / "hkcu.reg").c_str(), 1);
    registry::reload();
  }
  void TearDown() override {
    unsetenv("NUVREL_HKLM");
    unsetenv("NUVREL_HKCU");
    // Drops the stores cached from the temporary files, which would otherwise outlive the folder
    // and reach later tests.
    registry::reload();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(registryfiles, WriteIsAtomicAndKeepsOtherValues) {
  {
    std::ofstream f(dir_ / "sub" / "hkcu.reg");  // folder does not exist yet: no file
  }
  registry::value v;
  v.type = registry::regdword;
  v.number = 7;
  ASSERT_EQ(registry::set(registry::hive::currentuser, "SOFTWARE\\Nuvrel\\nvdesk", "engine", v), 0);
  registry::value t;
  t.type = registry::regsz;
  // Backslash and quotes need escaping in the file, so this text checks that writing and reading
  // undo each other.
  t.text = "a\\b \"c\"";
  ASSERT_EQ(registry::set(registry::hive::currentuser, "SOFTWARE\\Nuvrel\\nvdesk", "other", t), 0);
  // Without this the reads below would be answered from the cached store and prove nothing about
  // the file.
  registry::reload();
  auto d = registry::getdword(registry::hive::currentuser, "SOFTWARE\\Nuvrel\\nvdesk", "engine");
  EXPECT_TRUE(d.exists && d.isdword);
  EXPECT_EQ(d.number, 7u);
  EXPECT_EQ(*registry::getstring(registry::hive::currentuser, "SOFTWARE\\Nuvrel\\nvdesk", "other"),
            "a\\b \"c\"");
  for (auto& e : std::filesystem::directory_iterator(dir_ / "sub"))
    EXPECT_EQ(e.path().filename(), "hkcu.reg");  // no temporary left behind
}

TEST_F(registryfiles, MissingFileReadsAsEmptyAndMalformedFileIsNotRewritten) {
  EXPECT_FALSE(registry::getdword(registry::hive::localmachine, "K", "a").exists);
  EXPECT_TRUE(registry::problems(registry::hive::localmachine).empty());
  const char* text = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n\"a\"=bogus\n";
  {
    std::ofstream f(dir_ / "hklm.reg");
    f << text;
  }
  // The reads above cached the missing file as an empty store; the new file is seen only after a
  // reload.
  registry::reload();
  ASSERT_EQ(registry::problems(registry::hive::localmachine).size(), 1u);
  registry::value v;
  v.type = registry::regdword;
  EXPECT_EQ(registry::set(registry::hive::localmachine, "K", "b", v), EBADMSG);
  std::ifstream f(dir_ / "hklm.reg");
  std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The refused write must leave the file byte for byte as it was, bad line included.
  EXPECT_EQ(back, text);
}

// What cannot be read whole is a problem of the file, never a partial or empty store.
TEST_F(registryfiles, FilesThatCannotBeReadWholeAreProblems) {
  const std::string header = "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\K]\n";
  std::string utf16;  // the header as UTF-16LE without its byte-order mark
  for (char c : header) utf16 += std::string{c, '\0'};
  std::string odd = "\xFF\xFE";  // with the mark, but cut inside a unit
  for (char c : header) odd += std::string{c, '\0'};
  odd += 'a';
  struct testcase {
    const char* name;
    std::string file;  // the file's bytes; unused where path is set
    std::string path;  // a path of another kind, in place of a file
    int line;
    const char* reason;
  } cases[] = {
      {"junk",
       std::string("\x7f"
                   "ELF\x02\x01\x01\0\0\0",
                   10) +
           "\n\x90\x91",
       "", 1, "NUL byte"},
      {"utf16 without mark", utf16, "", 1, "NUL byte"},
      {"utf16 cut inside a unit", odd, "", 3, "cut short"},
      {"cut in a string", header + "\"logfile\"=\"/var/lo", "", 3, "unterminated string"},
      {"cut in a key", header + "\"a\"=dword:1\n[HKEY_LOCAL_MA", "", 4, "unterminated key name"},
      {"bad line", header + "\"a\"=dword:1\nlog to file=yes\n", "", 4, "bad value name"},
      {"too large", header + std::string(registry::maxfilesize, ';'), "", 0, "larger than"},
      {"fifo", "", "fifo", 0, "not a regular file"},
      {"folder", "", "folder", 0, "not a regular file"},
      {"endless", "", "/dev/zero", 0, "not a regular file"},
  };
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_ / "folder");
  for (const auto& c : cases) {
    // An empty path means the case's bytes go to hklm.reg; an absolute path is used as it is, and
    // another name is taken inside the test folder.
    std::string path = c.path.empty()     ? (dir_ / "hklm.reg").string()
                       : c.path[0] == '/' ? c.path
                                          : (dir_ / c.path).string();
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // reload.
    if (c.path.empty()) std::ofstream(path, std::ios::binary) << c.file;
    setenv("NUVREL_HKLM", path.c_str(), 1);
    registry::reload();
    auto problems = registry::problems(registry::hive::localmachine);
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(problems[0].line, c.line) << c.name;
    EXPECT_NE(problems[0].what.find(c.reason), std::string::npos)
        << c.name << ": " << problems[0].what;
  }
}

// The settings example of the README is a file the service reads whole.
TEST(registrystore, ReadmeExampleReadsWhole) {
  std::ifstream f(std::string(NV_SOURCE_DIR) + "/README.md");
  std::string readme((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t start = readme.find("```\nWindows Registry Editor Version 5.00");
  ASSERT_NE(start, std::string::npos);
  // Skips the three backquotes and the newline, so the text begins with the header line that parse
  // requires first.
  start += 4;
  size_t end = readme.find("```", start);
  ASSERT_NE(end, std::string::npos);
  registry::store s;
  s.parse(std::string_view(readme).substr(start, end - start));
  // The streamed message is evaluated only when the check fails, so problems()[0] is not touched
  // on an empty list.
  EXPECT_TRUE(s.problems().empty()) << s.problems()[0].line << ": " << s.problems()[0].what;
  const char* params =
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters";
  ASSERT_NE(s.find(params, "ReceiveBuffersMiB"), nullptr);  // the last value of the key
  ASSERT_NE(s.find("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Mounts", "E:"),
            nullptr);
}

}  // namespace

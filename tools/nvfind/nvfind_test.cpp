#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/nvfind/format.h"
#include "tools/nvfind/options.h"
#include "tools/nvfind/recover.h"

namespace {

using namespace nvfind;

TEST(nvfindoptions, Parse) {
  struct {
    std::vector<std::string> args;
    std::string error;  // "" for success
    int32_t flags;
    std::string path, pattern;
  } cases[] = {
      {{"C:"}, "", 0, "C:", ""},
      {{"-g", "C:\\Users", "*.txt"}, "", 4, "C:\\Users", "*.txt"},
      {{"-g", "-r", "C:", "a.*"}, "", 2, "C:", "a.*"},  // the last kind wins
      {{"-d", "-i", "C:", "x"}, "", 9, "C:", "x"},
      {{"--", "-d", "x"}, "", 0, "-d", "x"},
      {{}, "PATH is missing", 0, "", ""},
      {{"C:", "a", "b"}, "unexpected argument b", 0, "", ""},
      {{"--bogus", "C:"}, "unknown option --bogus", 0, "", ""},
      {{"-c"}, "option -c needs a TEXT", 0, "", ""},
      {{"C:", "--recover-to", "/tmp"}, "--recover-to recovers deleted files: add -d", 0, "", ""},
  };
  for (const auto& c : cases) {
    options o;
    EXPECT_EQ(parse(c.args, o), c.error) << testing::PrintToString(c.args);
    if (!c.error.empty()) continue;
    EXPECT_EQ(o.flags, c.flags);
    EXPECT_EQ(o.path, c.path);
    EXPECT_EQ(o.pattern, c.pattern);
  }
  options o;
  EXPECT_EQ(parse({"--recover", "C:", "155", "out.bin"}, o), "");
  EXPECT_EQ(o.what, action::recover);
  EXPECT_EQ(o.entry, 155);
  EXPECT_EQ(parse({"--recover", "C:", "-5", "out.bin"}, o), "ENTRY must be a record number");
  EXPECT_EQ(parse({"--drives", "8"}, o), "");
  EXPECT_EQ(o.driveskind, 8);
}

TEST(nvfindformat, Lines) {
  found f{155, 1234, 130386567020000000LL, "C:\\dir\\a \"b\".txt"};  // 2014-03-07 09:05:02
  EXPECT_EQ(formatline(format::plain, f), "C:\\dir\\a \"b\".txt\n");
  EXPECT_EQ(formatline(format::nul, f), std::string("C:\\dir\\a \"b\".txt") + '\0');
  EXPECT_EQ(formatline(format::longform, f),
            "155\t1234\t2014-03-07T09:05:02Z\tC:\\dir\\a \"b\".txt\n");
  EXPECT_EQ(formatline(format::json, f),
            "{\"entry\":155,\"size\":1234,\"mtime\":\"2014-03-07T09:05:02Z\","
            "\"path\":\"C:\\\\dir\\\\a \\\"b\\\".txt\"}\n");
  EXPECT_EQ(isotime(0), "");
  EXPECT_EQ(isotime(116444736000000000LL), "1970-01-01T00:00:00Z");
  EXPECT_EQ(jsonstring("a\nb\x01\xff"), "\"a\\nb\\u0001\xEF\xBF\xBD\"");
}

TEST(nvfindrecover, SafeNames) {
  struct {
    std::string in, out;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"..", "_.."},
      {".", "_."},
      {"", "_"},
      {"a/b", "a_b"},
      {"..\\..\\x", ".._.._x"},
      {"/tmp/x", "_tmp_x"},
      {"a\tb\nc", "a_b_c"},
      {std::string("a\0b", 3), "a_b"},
      {"\xE6\x97\xA5.txt", "\xE6\x97\xA5.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safename(c.in), c.out) << c.in;
  std::string longname;
  for (int i = 0; i < 100; ++i) longname += "\xE6\x97\xA5";  // 300 bytes
  std::string cut = safename(longname);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.size() % 3, 0u);  // whole characters only
}

TEST(nvfindrecover, NeverOverwritesNorFollowsLinks) {
  auto dir = std::filesystem::temp_directory_path() / ("nvfind." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.txt") << "mine";
  std::filesystem::create_symlink("/tmp/nvfind-target-never", dir / "b.txt");
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  struct {
    std::string name, created;
  } cases[] = {
      {"a.txt", "a (1).txt"}, {"a.txt", "a (2).txt"}, {"b.txt", "b (1).txt"},
      {"..", "_.."},          {"noext", "noext"},     {"noext", "noext (1)"},
  };
  for (const auto& c : cases) {
    platform::fd f;
    std::string created;
    ASSERT_EQ(createunique(d, c.name, f, created), 0) << c.name;
    EXPECT_EQ(created, c.created);
  }
  close(d);
  std::ifstream in(dir / "a.txt");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "mine");
  EXPECT_FALSE(std::filesystem::exists("/tmp/nvfind-target-never"));
  std::filesystem::remove_all(dir);
}

}  // namespace

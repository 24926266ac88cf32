#include "client/recovered.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

TEST(recovered, SafeNames) {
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
      // C1 controls, one '_' each; the letters beside them stay
      {"a\xC2\x9B"
       "2Jb",
       "a_2Jb"},
      {"\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9", "__\xC2\xA0\xC3\xA9"},
      // bidi overrides and isolates: "cod<RLO>txt.exe" shows as "codexe.txt"
      {"cod\xE2\x80\xAEtxt.exe", "cod_txt.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "____"},
      {"\xE2\x81\xA6x\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "_x___"},
      // their neighbours are ordinary text
      {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"\xE2\x80", "\xE2\x80"},  // cut short: not one of them
  };
  for (const auto& c : cases) EXPECT_EQ(client::recovered::safename(c.in), c.out) << c.in;
  std::string longname;
  for (int i = 0; i < 100; ++i) longname += "\xE6\x97\xA5";  // 300 bytes
  std::string cut = client::recovered::safename(longname);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.size() % 3, 0u);  // whole characters only
}

TEST(recovered, NeverOverwritesNorFollowsLinks) {
  auto dir = std::filesystem::temp_directory_path() / ("recovered." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a.txt") << "mine";
  std::filesystem::create_symlink("/tmp/nvfind-target-never", dir / "b.txt");
  int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  struct {
    std::string name, created;
  } cases[] = {
      {"a.txt", "a (1).txt"},
      {"a.txt", "a (2).txt"},
      {"b.txt", "b (1).txt"},
      {"..", "_.."},
      {"noext", "noext"},
      {"noext", "noext (1)"},
      // a dot that begins or ends the name is no extension
      {"x.", "x."},
      {"x.", "x. (1)"},
      {".hidden", ".hidden"},
      {".hidden", ".hidden (1)"},
      {".", "_."},
      {".", "_. (1)"},
      {"..", "_.. (1)"},
      {"a.b.", "a.b."},
      {"a.b.", "a.b. (1)"},
  };
  // Whatever the umask, a recovered file is its owner's alone.
  const mode_t mask = umask(0);
  for (const auto& c : cases) {
    platform::fd f;
    std::string created;
    ASSERT_EQ(client::recovered::createunique(d, c.name, f, created), 0) << c.name;
    EXPECT_EQ(created, c.created);
    struct stat st;
    ASSERT_EQ(fstat(f.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << created;
  }
  // createnew takes the name as it is, or fails: the existing file and the link stay as they are
  for (const char* name : {"a.txt", "b.txt"}) {
    platform::fd f;
    std::string created;
    EXPECT_EQ(client::recovered::createnew(d, name, f, created), EEXIST) << name;
  }
  platform::fd f;
  std::string created;
  ASSERT_EQ(client::recovered::createnew(d, "c/../d", f, created), 0);
  umask(mask);
  EXPECT_EQ(created, "c_.._d");
  struct stat st;
  ASSERT_EQ(fstat(f.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  close(d);
  std::ifstream in(dir / "a.txt");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "mine");
  EXPECT_FALSE(std::filesystem::exists("/tmp/nvfind-target-never"));
  std::filesystem::remove_all(dir);
}

}  // namespace

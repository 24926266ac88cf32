/*
 * Checks the log's settings, line format, file handling and text escaping against settings and log
 * files on disk. The fixture points NUVREL_HKLM at a file in its own temporary folder, and
 * settings() rewrites that file and drops the cached store, so the next loginit or logisyes reads
 * the new lines. The file tests then run loginit, logprintf and logclose in that order, because
 * the sinks are process-wide state. The prefix and escape tests work on arguments alone and need
 * no fixture.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/registry.h"

namespace {

std::string readfile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class logtest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nvlog." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The variable is read when the store is loaded, so it takes effect with the reload in
    // settings().
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
  }
  void TearDown() override {
    // Closing comes first, so the stream is shut before its folder is removed. The reload follows
    // unsetenv so that a later test cannot see values cached from this folder.
    logclose();
    unsetenv("NUVREL_HKLM");
    registry::reload();
    std::filesystem::remove_all(dir_);
  }
  // Writes the parameters key with the given value lines and reloads the store.
  void settings(const std::string& lines) {
    std::ofstream f(dir_ / "hklm.reg");
    f << "Windows Registry Editor Version 5.00\n\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
      << lines;
    f.close();
    registry::reload();
  }
  std::filesystem::path dir_;
};

// The limit of four units counts the terminator: "yes" needs 4 and passes, "yes " needs 5 and
// fails before the comparison. The dword fails because getstring returns string types only.
TEST_F(logtest, YesTest) {
  struct {
    const char* line;
    bool on;
  } cases[] = {
      {"\"log to console\"=\"yes\"\n", true},
      {"\"log to console\"=\"Yes\"\n", true},
      {"\"log to console\"=\"YES\"\n", true},
      {"\"log to console\"=\"yes \"\n", false},
      {"\"log to console\"=\"true\"\n", false},
      {"\"log to console\"=\"ye\"\n", false},
      {"\"log to console\"=dword:1\n", false},
      {"\"log to console\"=\"\"\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    settings(c.line);
    EXPECT_EQ(logisyes("log to console"), c.on) << c.line;
  }
}

// tm_year counts from 1900 and tm_mon from 0, so month 2 prints as 3. Milliseconds fill four
// digits: 7 gives 0007.
TEST(logprefix, Format) {
  struct tm t = {};
  t.tm_year = 2014 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 2;
  EXPECT_EQ(logprefix(12, 345, t, 7), "[12.345] 2014-3-7 09:05:02.0007 ");
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  EXPECT_EQ(logprefix(1, 1, t, 999), "[1.1] 2014-12-31 23:05:02.0999 ");
}

TEST_F(logtest, FileLinesAppendAndTruncate) {
  auto file = dir_ / "nv.log";
  settings("\"log to file\"=\"YES\"\n\"logfile\"=\"" + file.string() + "\"\n");
  loginit();
  EXPECT_EQ(logflags(), uint32_t(logfile));
  logprintf("first %d\n", 1);
  logclose();
  logprintf("after close\n");  // nothing once closed
  loginit();                   // a second start appends
  // Longer than the 4095 characters a message may have, and without a newline, so the file must
  // end in exactly 4095 of them.
  std::string big(5000, 'x');
  logprintf("%s", big.c_str());
  logclose();

  std::string text = readfile(file);
  std::regex first(R"(^\[\d+\.\d+\] \d{4}-\d{1,2}-\d{1,2} \d\d:\d\d:\d\d\.0\d{3} first 1\n)");
  EXPECT_TRUE(std::regex_search(text, first)) << text.substr(0, 200);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  size_t second = text.find('\n') + 1;
  // Steps over three spaces, those after the ids, the date and the time, to reach the message.
  size_t body = text.find(' ', text.find(' ', text.find(' ', second) + 1) + 1) + 1;
  EXPECT_EQ(text.substr(body), std::string(4095, 'x'));
}

// The log holds callers' search texts: whatever the umask, a new file is its owner's alone,
// and an existing one of the owner's that others could read is closed to them.
TEST_F(logtest, FileIsReadableByItsOwnerOnly) {
  namespace fs = std::filesystem;
  const auto file = dir_ / "nv.log";
  const auto older = dir_ / "older.log";
  std::ofstream(older) << "before\n";
  fs::permissions(older, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  // With no umask, the 0600 of the new file can come only from the log code itself.
  const mode_t mask = umask(0);
  for (const auto& path : {file, older}) {
    SCOPED_TRACE(path.string());
    settings("\"log to file\"=\"yes\"\n\"logfile\"=\"" + path.string() + "\"\n");
    loginit();
    logprintf("a search text\n");
    logclose();
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(readfile(path).find("a search text"), std::string::npos);
  }
  umask(mask);
  EXPECT_EQ(readfile(older).rfind("before\n", 0), 0u);
}

// The cases are no name, a missing parent folder and a name over 259 units. Debug output is on in
// each to show that a failed file leaves the other sinks working.
TEST_F(logtest, FileSinkNeedsAnOpenableFile) {
  struct {
    std::string lines;
  } cases[] = {
      {"\"log to file\"=\"yes\"\n"},
      {"\"log to file\"=\"yes\"\n\"logfile\"=\"" + (dir_ / "missing" / "x.log").string() + "\"\n"},
      {"\"log to file\"=\"yes\"\n\"logfile\"=\"" + dir_.string() + "/" + std::string(300, 'a') +
       "\"\n"},
  };
  for (const auto& c : cases) {
    settings(c.lines + "\"log to debug\"=\"yes\"\n");
    loginit();
    EXPECT_EQ(logflags(), uint32_t(logdebug)) << c.lines;
    logclose();
  }
  settings("");
  loginit();
  EXPECT_EQ(logflags(), 0u);
}

// Ill-formed input is escaped one byte at a time: in ff c3 ( e2 82 the "(" stays, as c3 lacks its
// continuation byte.
TEST(logescape, ControlsAndBackslashBecomeVisible) {
  struct {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\a.txt", "C:\\\\Users\\\\a.txt"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\n[1.2] 2024-1-1 00:00:00.0000 forged", "x\\n[1.2] 2024-1-1 00:00:00.0000 forged"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},
      {"\xff\xc3(\xe2\x82", "\\xff\\xc3(\\xe2\\x82"},
      {"\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logescape(c.in), c.want) << c.want;
    std::string out = logescape(c.in);
    for (unsigned char ch : out) EXPECT_TRUE(ch >= 0x20 && ch != 0x7f) << c.want;
  }
}

}  // namespace

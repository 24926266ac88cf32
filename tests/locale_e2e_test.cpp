// The service as services are started: without a UTF-8 locale. Content text with letters
// beyond ASCII is still found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/engine.h"

namespace {

namespace fs = std::filesystem;

TEST(locale, ContentBeyondAsciiIsFoundUnderTheCLocale) {
  fs::path dir = fs::temp_directory_path() / ("nvlocale." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "menu.txt") << "un caf\xC3\xA9 au lait\n";
  std::ofstream(dir / "plain.txt") << "un cafe au lait\n";
  // The service inherits the test's environment: the C locale, nothing of LANG.
  setenv("LC_ALL", "C", 1);
  unsetenv("LANG");
  unsetenv("LC_CTYPE");
  running::engine e;
  std::string why;
  ASSERT_TRUE(e.start({{"C:", dir.string()}}, "", &why)) << why;
  EXPECT_NE(e.log().find("content encoding UTF-8"), std::string::npos) << e.log();
  // The client reads its arguments as UTF-8 whatever its own locale.
  const std::vector<std::string> utf8 = {"env", "LC_ALL=C.UTF-8"};
  struct {
    const char* content;
    const char* found;  // empty: nothing
  } cases[] = {
      {"caf\xC3\xA9", "C:\\menu.txt\n"},
      {"caf\xC3\xA9 au", "C:\\menu.txt\n"},
      {"caf", nullptr},  // both
      {"cafe", "C:\\plain.txt\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    int code = e.nvfind({"-c", c.content, "C:"}, &out, nullptr, utf8);
    if (c.found) {
      EXPECT_EQ(code, 0) << c.content;
      EXPECT_EQ(out, c.found) << c.content;
    } else {
      EXPECT_EQ(code, 0) << c.content;
      EXPECT_NE(out.find("menu.txt"), std::string::npos) << out;
      EXPECT_NE(out.find("plain.txt"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(e.stop(), 0);
  fs::remove_all(dir);
}

}  // namespace

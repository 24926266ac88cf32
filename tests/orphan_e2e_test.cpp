// Deleted files whose folder's record was reused, through the real service and nvfind: listed
// under the orphan marker, never under the folder that took the record, and recovered by their
// own names without a folder for the marker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/engine.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

TEST(orphane2e, ListedUnderTheMarkerAndRecoveredByName) {
  std::string why;
  const std::string image = fixtures::image("orphan", &why);
  ASSERT_FALSE(image.empty()) << why;
  running::engine engine;
  ASSERT_TRUE(engine.start({{"O:", image}}, "", &why)) << why;

  std::string out, err;
  ASSERT_EQ(engine.nvfind({"-d", "-q", "O:"}, &out, &err), 0) << err;
  std::multiset<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines,
            (std::multiset<std::string>{
                "O:\\<orphan>\\inside.txt", "O:\\<orphan>\\old folder",
                "O:\\<orphan>\\old folder\\sub", "O:\\<orphan>\\old folder\\sub\\c.txt",
                "O:\\<orphan>\\note.txt", "O:\\Keep\\gone.txt", "O:\\Old", "O:\\Old\\x.txt"}));
  // A scope on the folder that took Alpha's record holds none of Alpha's files.
  EXPECT_EQ(engine.nvfind({"-d", "-q", "O:\\Gamma"}, &out, &err), 1) << out << err;

  const fs::path into = fs::temp_directory_path() / ("nvorphan." + std::to_string(getpid()));
  fs::remove_all(into);
  fs::create_directories(into);
  ASSERT_EQ(engine.nvfind({"-d", "-q", "O:\\<orphan>", "--recover-to", into.string()}, &out, &err),
            0)
      << err;
  std::map<std::string, std::string> got;
  for (const auto& e : fs::directory_iterator(into)) {
    EXPECT_TRUE(e.is_regular_file()) << e.path();
    got[e.path().filename().string()] = fixtures::readfile(e.path());
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"inside.txt", "inside the reused folder\n"},
                     {"c.txt", "deleted chain file c\n"},
                     {"note.txt", "under a folder whose record became a file\n"}}));
  EXPECT_NE(err.find("3 files recovered"), std::string::npos) << err;
  EXPECT_NE(err.find("2 folders skipped"), std::string::npos) << err;
  fs::remove_all(into);
}

}  // namespace

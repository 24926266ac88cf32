// mkmft's volumes as two independent readers see them: The Sleuth Kit walks the folders'
// indexes (fls -r -p), nvengine scans the $MFT (nvfind over the real service). Both must list
// exactly the folders and files the tool says it wrote.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/engine.h"
#include "tests/support/oracle.h"
#include "tests/support/require.h"

namespace fs = std::filesystem;

namespace {

struct shape {
  const char* what;
  const char* records;
  const char* per;
  const char* fanout;
};

// Folders nested three deep with indexes of a few blocks; one large folder whose index needs
// a B-tree of three levels; a volume so small that
// every folder but the root keeps its whole index in its record.
const shape shapes[] = {
    {"nested", "2000", "50", "4"},
    {"large folder", "3000", "2990", "32"},
    {"small", "40", "3", "2"},
};

// Test names and failures show the shape by its name.
void PrintTo(const shape& s, std::ostream* os) {
  *os << s.what;
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

class mkmft : public testing::TestWithParam<shape> {
 protected:
  void SetUp() override {
    const char* bin = getenv("NV_BIN");
    if (!bin) NV_MISSING() << "NV_BIN is not set";
    char dir[] = "/tmp/mkmft_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    image_ = dir_ + "/volume.ntfs";
    const shape& s = GetParam();
    std::string list, err;
    ASSERT_EQ(command::run({std::string(bin) + "/mkmft", image_, s.records, "--per", s.per,
                            "--fanout", s.fanout, "--list"},
                           &list, "", &err),
              0)
        << err;
    expected_ = lines(list);
    // Every record from 24 on is a listed folder or file.
    ASSERT_EQ(expected_.size(), std::stoul(s.records) - 24);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string dir_, image_;
  std::set<std::string> expected_;  // '/'-separated, from the root
};

TEST_P(mkmft, sleuth_kit_lists_the_tree_through_the_indexes) {
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit (fls) is not installed";
  std::vector<oracle::entry> entries;
  std::string why;
  ASSERT_TRUE(oracle::fls(image_, false, entries, &why)) << why;
  std::set<std::string> seen;
  for (const oracle::entry& e : entries) {
    if (e.path.empty() || e.path[0] == '$') continue;  // system files, $OrphanFiles
    EXPECT_FALSE(e.deleted) << e.path;
    EXPECT_EQ(e.directory, e.path.find(".dat") == std::string::npos) << e.path;
    EXPECT_TRUE(seen.insert(e.path).second) << "listed twice: " << e.path;
  }
  EXPECT_EQ(seen, expected_);
}

TEST_P(mkmft, the_service_lists_every_record_with_its_path) {
  running::engine engine;
  std::string why;
  if (!engine.start({{"C:", image_}}, "", &why)) NV_MISSING() << "nvengine: " << why;
  std::string out, err;
  ASSERT_EQ(engine.nvfind({"-q", "C:"}, &out, &err), 0) << err;
  std::set<std::string> want;
  for (std::string p : expected_) {
    for (char& c : p)
      if (c == '/') c = '\\';
    want.insert("C:\\" + p);
  }
  EXPECT_EQ(lines(out), want);
}

INSTANTIATE_TEST_SUITE_P(shapes, mkmft, testing::ValuesIn(shapes),
                         [](const testing::TestParamInfo<shape>& i) {
                           std::string n = i.param.what;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

}  // namespace

// nvfind --stat against the real service on the fixture images: what a record's properties
// read as, who may see which, and how a drive or record that has none is answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/command.h"
#include "tests/support/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class state2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    std::string fixture = fixtures::image("fixture", &why);
    std::string hostile = fixtures::image("hostile", &why);
    if (fixture.empty() || hostile.empty()) {
      skip_ = "fixture images unavailable: " + why;
      return;
    }
    // Another user must be able to read C:'s source, as a user whose own disk it is can.
    folder_ = fs::temp_directory_path() / ("state2e." + std::to_string(getpid()));
    fs::create_directories(folder_ / "folder");
    const fs::path readable = folder_ / "fixture.ntfs";
    fs::copy_file(fixture, readable, fs::copy_options::overwrite_existing);
    fs::permissions(folder_, fs::perms(0755));
    fs::permissions(readable, fs::perms(0644));
    const fs::path gone = folder_ / "gone.ntfs";
    fs::copy_file(fixture, gone, fs::copy_options::overwrite_existing);
    engine_ = new running::engine;
    if (!engine_->start({{"C:", readable.string()},
                         {"H:", hostile},
                         {"D:", (folder_ / "folder").string()},
                         {"G:", gone.string()}},
                        "", &why))
      skip_ = "nvengine did not start: " + why;
    fs::remove(gone);  // a drive whose image went away after the service started
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) NV_MISSING() << skip_;
  }
  static int run(const std::vector<std::string>& args, std::string* out, std::string* err,
                 const std::vector<std::string>& prefix = {}) {
    return engine_->nvfind(args, out, err, prefix);
  }

  static inline std::string skip_;
  static inline fs::path folder_;
  static inline running::engine* engine_ = nullptr;
};

// A file with a short name: both names with their name spaces, folders and times, the
// $STANDARD_INFORMATION times and attributes, its resident stream; and a deleted file's share
// of reused clusters and its runs.
TEST_F(state2e, LinesAndJson) {
  std::string out, err;
  ASSERT_EQ(run({"--stat", "c:", "77"}, &out, &err), 0) << err;
  EXPECT_EQ(err, "");
  for (const char* line :
       {"record: 77 (sequence 1)\nstate: in use\ntype: file\nlinks: 2\nsize: 28\nsize on disk: "
        "0\nattributes: archive\nstandard information:\n  created: 2023-03-14T09:26:53Z\n",
        "name: LONGFI~1.TXT (DOS)\n  path: C:\\names\\LONGFI~1.TXT\n  folder: record 76 "
        "(sequence 1)\n",
        "name: Long File Name Document.txt (Win32)\n",
        "stream: (unnamed)\n  size: 28 (allocated 0, initialized 28)\n  kept: resident\n"})
    EXPECT_TRUE(has(out, line)) << line << "\n" << out;
  EXPECT_FALSE(has(out, "reused")) << out;

  ASSERT_EQ(run({"--stat", "C:", "155", "--json"}, &out, &err), 0) << err;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  for (const char* field :
       {"{\"entry\":155,\"sequence\":2,\"inuse\":false,", "\"size\":65536,\"ondisk\":65536,",
        "\"name\":\"gone-big.bin\",\"path\":\"C:\\\\deleted\\\\gone-big.bin\",\"namespace\":"
        "\"POSIX\",\"parent\":152,\"parentsequence\":1,",
        "\"runs\":[{\"vcn\":0,\"length\":16,\"lcn\":11856}],\"runsmore\":0,\"reused\":0,"
        "\"clustersmapped\":16,\"clustersused\":0,\"problem\":\"\"}"})
    EXPECT_TRUE(has(out, field)) << field << "\n" << out;

  // a deleted spacer whose two clusters now belong to fragmented.bin
  ASSERT_EQ(run({"--stat", "C:", "164"}, &out, &err), 0) << err;
  EXPECT_TRUE(has(out, "reused: 100% (2 of 2 clusters now in use by something else)\n")) << out;
  EXPECT_TRUE(has(out, "clusters: 4096 bytes each\n  vcn 0: 2 clusters at lcn 1473\n")) << out;
}

// A name that holds a newline cannot forge a line: it shows as the shell quotes it, and --json
// keeps it exact.
TEST_F(state2e, ControlCharactersInNames) {
  std::string out, err;
  ASSERT_EQ(run({"--stat", "H:", "69"}, &out, &err), 0) << err;
  EXPECT_TRUE(has(out, "name: 'line'$'\\n''break.txt' (")) << out;
  for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos && at + 1 < out.size(); ++at)
    EXPECT_NE(out[at + 1], 'b') << out;  // no line begins with the name's second part
  ASSERT_EQ(run({"--stat", "H:", "69", "--json"}, &out, &err), 0) << err;
  EXPECT_TRUE(has(out, "\"name\":\"line\\nbreak.txt\"")) << out;
}

// What has no properties, and who may not see them: one line that says why, exit 2, nothing on
// standard output.
TEST_F(state2e, RefusalsAreExplained) {
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--stat", "D:", "5"},
       "nvfind: cannot read record 5 of D: (D: is a folder, not an NTFS volume: its files have no "
       "MFT records)\n"},
      {{"--stat", "Q:", "5"}, "nvfind: no drive Q:\n"},
      {{"--stat", "G:", "5"},
       "nvfind: cannot read record 5 of G: (the source does not exist: No such file or "
       "directory)\n"},
      {{"--stat", "C:", "99999999"},
       "nvfind: no record 99999999 of C: (record 99999999 is past the end of the $MFT)\n"},
      {{"--stat", "C:", "148"},
       "nvfind: no record 148 of C: (record 148 is an extension of record 146)\n"},
      {{"--stat", "CC:", "5"},
       "nvfind: DRIVE \"CC:\" is not a drive: give a letter and a colon, such as C:\n"},
      {{"--stat", "C:", "-1"}, "nvfind: ENTRY must be a record number\n"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(run(c.args, &out, &err), 2) << c.args[1];
    EXPECT_EQ(err.substr(0, c.err.size()), c.err) << c.args[1];
    EXPECT_EQ(out, "") << c.args[1];
  }
}

// Another user sees the records in use of a drive whose source it can read, as its search
// would list them, and no record that is not in use: that is for administrators.
TEST_F(state2e, DeletedRecordsAreForAdministrators) {
  if (geteuid() != 0 || !command::exists("setpriv")) NV_MISSING() << "needs root and setpriv";
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  std::string out, err;
  ASSERT_EQ(run({"--stat", "C:", "77"}, &out, &err, nobody), 0) << err;
  EXPECT_TRUE(has(out, "name: Long File Name Document.txt (Win32)\n")) << out;
  EXPECT_EQ(run({"--stat", "C:", "155"}, &out, &err, nobody), 2);
  EXPECT_EQ(err,
            "nvfind: access denied to record 155 of C: (record 155 is not in use: only an "
            "administrator may see it)\n");
  EXPECT_EQ(out, "");
  // H:'s image lies in this test's own folder, which the other user cannot open: none of its
  // records, in use or not
  EXPECT_EQ(run({"--stat", "H:", "64"}, &out, &err, nobody), 2);
  EXPECT_EQ(err,
            "nvfind: access denied to record 64 of H: (access denied: the drive's source cannot "
            "be read by the caller)\n");
  EXPECT_EQ(out, "");
}

}  // namespace

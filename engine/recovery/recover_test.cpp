// Which records recovery takes for encrypted (any one of the three marks the file system
// leaves), and what a recovery streams back: served on a real socket from the fixture images,
// its pieces and holes in the order a client writes them, what it refuses with nothing sent.
#include "engine/recovery/recover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/ntfs/drives.h"
#include "engine/ntfs/fixture_test.h"
#include "engine/ntfs/poolenv_test.h"
#include "engine/ntfs/record.h"
#include "platform/registry.h"
#include "rpc/searchservice.h"
#include "rpc/server.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;

using fixture::bytes;

bytes standard(uint32_t attributes) {
  bytes v(layout::standard::size, 0);
  fixture::put32(v, layout::standard::fileattributes, attributes);
  return v;
}

TEST(recovery, EncryptedByAnyOfItsMarks) {
  constexpr uint32_t loggedutility = 0x100;
  const bytes runs = {0x11, 0x02, 0x20, 0x00};  // two clusters at 32
  struct kase {
    const char* what;
    uint32_t fileattributes;
    uint16_t dataflags;
    std::u16string utility;  // a $LOGGED_UTILITY_STREAM of this name; empty: none
    std::u16string dataname;
    bool encrypted;
  } cases[] = {
      {"plain", 0x20, 0, u"", u"", false},
      {"file attribute", 0x4020, 0, u"", u"", true},
      {"$DATA flag", 0x20, 0x4000, u"", u"", true},
      {"$EFS stream", 0x20, 0, u"$EFS", u"", true},
      {"another logged stream", 0x20, 0, u"$TXF_DATA", u"", false},
      {"flag on a named stream only", 0x20, 0x4000, u"", u"side", false},
      {"compressed, not encrypted", 0x820, 0x0001, u"", u"", false},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    fixture::record r;
    r.resident(layout::typecode::standardinformation, standard(k.fileattributes));
    const size_t data = r.nonresident(layout::typecode::data, 0, 1, runs, 8192, k.dataname);
    fixture::put16(r.data(), data + layout::attribute::flags, k.dataflags);
    if (!k.utility.empty()) r.resident(loggedutility, bytes(64, 0), k.utility);
    bytes b = r.finish();
    ASSERT_TRUE(applyfixups(b));
    EXPECT_EQ(recovery::encrypted(attributes::get(b)), k.encrypted);
  }
}

// Serves recovery alone: its result goes to the client as the status code itself, so that the
// test sees what recovery decided before any mapping to the interface's results.
class recoveryonly final : public searchservice::service {
 public:
  bool administrator = true;
  int32_t drives(rpc::call&, int32_t, std::u16string&) override { return 1; }
  void syncdrives(rpc::call&) override {}
  int32_t buildindex(rpc::call&, std::u16string_view, int32_t) override { return 1; }
  int8_t checkdrive(rpc::call&, std::u16string_view) override { return 0; }
  int32_t search(rpc::call&, std::u16string_view, std::u16string_view, std::u16string_view,
                 int32_t) override {
    return 1;
  }
  void cancel(rpc::call&) override {}
  int32_t recover(rpc::call&, std::u16string_view, int64_t, uint64_t) override { return 1; }
  int32_t recoverfile(rpc::call& c, std::u16string_view drive, int64_t entry, uint64_t context,
                      int32_t flags, recoverreport& report) override {
    recovery::outcome o = recovery::recover(
        c, administrator, {drive, entry, context, (flags & searchservice::recoverraw) != 0},
        nullptr);
    report.lost = o.lost;
    report.reused = o.reused;
    report.reason = std::u16string(o.reason.begin(), o.reason.end());
    return int32_t(o.result.code());
  }
};

// What came back, as runs: data (its bytes) or hole (its length), adjacent runs of one kind
// joined, so that how the stream was cut into pieces does not matter; then the end marker.
struct segment {
  bool hole;
  uint64_t length;
  std::string bytes;
  bool operator==(const segment& o) const {
    return hole == o.hole && length == o.length && (hole || bytes == o.bytes);
  }
};
std::ostream& operator<<(std::ostream& os, const segment& s) {
  return os << (s.hole ? "hole " : "data ") << s.length;
}

struct stream : searchservice::routines {
  bool onrecovered(std::span<const uint8_t> data, int32_t more, uint64_t context) override {
    ++callbacks;
    if (ended || context != 77) wrong = true;
    if (!more) {
      ended = true;
      if (!data.empty()) wrong = true;  // the end marker carries nothing
      return true;
    }
    if (data.empty()) wrong = true;  // a piece always has bytes
    if (segments.empty() || segments.back().hole) segments.push_back({false, 0, {}});
    segments.back().length += data.size();
    segments.back().bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return true;
  }
  bool onrecoveredhole(uint64_t bytes, uint64_t context) override {
    ++callbacks;
    if (ended || context != 77 || bytes == 0) wrong = true;
    if (segments.empty() || !segments.back().hole) segments.push_back({true, 0, {}});
    segments.back().length += bytes;
    return true;
  }
  uint64_t length() const {
    uint64_t n = 0;
    for (const segment& s : segments) n += s.length;
    return n;
  }
  std::vector<segment> segments;
  int callbacks = 0;
  bool ended = false, wrong = false;
};

segment data(const std::string& bytes) {
  return {false, bytes.size(), bytes};
}
segment hole(uint64_t length) {
  return {true, length, {}};
}

constexpr uint64_t kib = 1024, mib = 1024 * 1024;
// fixture-1k's data/large.bin (record 142): 2 MiB in clusters 2550 to 4597.
constexpr uint64_t largeat = 2550 * kib;

class recoverserved : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    const std::string image = fixtures::image("fixture-1k", &why);
    // T: the volume cut in the middle of large.bin; Z: a source that holds no NTFS volume.
    const std::string cut = fixtures::truncated("fixture-1k", largeat + mib, &why);
    const std::string none = fixtures::zeros(mib, &why);
    if (image.empty() || cut.empty() || none.empty()) {
      missing_ = why;
      return;
    }
    dir_ = fs::temp_directory_path() / ("nvrecover." + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "hklm.reg")
        << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
           "\"C:\"=\""
        << image << "\"\n\"T:\"=\"" << cut << "\"\n\"Z:\"=\"" << none << "\"\n";
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    drives::walk();
    endpoint_ = (dir_ / "NVS").string();
    rpc::server::reset();
    ASSERT_EQ(rpc::server::useendpoint(endpoint_, 10), 0);
    rpc::server::registerinterface(searchservice::id, searchservice::serverstub(service_));
    listener_ = std::thread([] { rpc::server::listen(); });
  }
  static void TearDownTestSuite() {
    if (listener_.joinable()) {
      rpc::server::stoplistening();
      listener_.join();
    }
    unsetenv("NUVREL_HKLM");
    registry::reload();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!missing_.empty()) NV_MISSING() << "fixture images: " << missing_;
    service_.administrator = true;
  }
  // Recovers entry of drive; the status code recovery answered.
  statuscode recover(std::u16string_view drive, int64_t entry, stream& s,
                     searchservice::service::recoverreport& report) {
    searchservice::client client(endpoint_);
    int32_t result = -1;
    EXPECT_EQ(client.recoverfile(drive, entry, 77, 0, s, result, report), 0u);
    return statuscode(result);
  }
  // A recovery of C: that must stream the whole file: what came back.
  stream whole(int64_t entry, searchservice::service::recoverreport& report) {
    stream s;
    EXPECT_EQ(recover(u"C:", entry, s, report), statuscode::ok);
    EXPECT_TRUE(s.ended);
    EXPECT_FALSE(s.wrong);
    return s;
  }

  static inline std::string missing_;
  static inline fs::path dir_;
  static inline std::string endpoint_;
  static inline recoveryonly service_;
  static inline std::thread listener_;
};

// Holes go as their length, never as zeros, each in its place between the pieces, and the
// end marker comes once, last.
TEST_F(recoverserved, PiecesAndHolesComeInTheFilesOrder) {
  struct kase {
    const char* what;
    int64_t entry;
    std::vector<segment> expected;
  } cases[] = {
      {"sparse",
       144,
       {data(fixtures::pattern("sparse head", 64 * kib)), hole(2 * mib),
        data(fixtures::pattern("sparse middle", 64 * kib)), hole(2 * mib),
        data(fixtures::pattern("sparse tail", 4 * kib))}},
      {"all hole", 145, {hole(mib)}},
      {"resident", 64, {data("Nuvrel NTFS reader fixture.\n")}},
      {"empty", 139, {}},
      {"one run", 142, {data(fixtures::pattern("large", 2 * mib))}},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    searchservice::service::recoverreport report;
    EXPECT_EQ(whole(k.entry, report).segments, k.expected);
    EXPECT_EQ(report.lost, 0u);
    EXPECT_EQ(report.reused, 0u);
  }
  // 200 one-cluster pieces between one-cluster holes, the run list continued in an extension
  // record: each hole in its place.
  searchservice::service::recoverreport report;
  const stream s = whole(146, report);
  ASSERT_EQ(s.segments.size(), 399u);
  for (size_t i = 0; i < s.segments.size(); ++i) {
    EXPECT_EQ(s.segments[i].hole, i % 2 == 1) << i;
    EXPECT_EQ(s.segments[i].length, kib) << i;
  }
}

// A file whose runs cross the end of a cut volume keeps its length: what could be read comes
// in its place, the rest as one hole, and the result says how much was lost, not success.
TEST_F(recoverserved, BytesPastTheEndOfTheVolumeAreLostAsAHole) {
  stream s;
  searchservice::service::recoverreport report;
  EXPECT_EQ(recover(u"T:", 142, s, report), statuscode::incomplete);
  EXPECT_TRUE(s.ended);
  EXPECT_FALSE(s.wrong);
  const std::string whole = fixtures::pattern("large", 2 * mib);
  EXPECT_EQ(s.segments, (std::vector<segment>{data(whole.substr(0, mib)), hole(mib)}));
  EXPECT_EQ(report.lost, mib);
  EXPECT_FALSE(report.reason.empty());
}

// A deleted file whose clusters went to another file says how many bytes it read from them.
TEST_F(recoverserved, ReadsFromClustersNowInUseAreCounted) {
  struct kase {
    const char* what;
    int64_t entry;
    uint64_t reused;
  } cases[] = {
      {"deleted, its clusters now fragmented.bin's", 164, 2 * kib},
      {"deleted, its clusters still free", 155, 0},
      {"in use", 162, 0},
      {"deleted and resident", 154, 0},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    searchservice::service::recoverreport report;
    whole(k.entry, report);
    EXPECT_EQ(report.reused, k.reused);
  }
}

// Every refusal comes before the first callback: nothing at all is sent.
TEST_F(recoverserved, RefusalsSendNothing) {
  struct kase {
    const char* what;
    bool administrator;
    std::u16string drive;
    int64_t entry;
    statuscode code;
  } cases[] = {
      {"not an administrator", false, u"C:", 142, statuscode::denied},
      {"no drive text", true, u"C", 142, statuscode::badargument},
      {"a drive and more", true, u"C:x", 142, statuscode::badargument},
      {"no such drive", true, u"Q:", 142, statuscode::nodrive},
      {"not NTFS", true, u"Z:", 142, statuscode::unreadable},
      {"a negative record", true, u"C:", -1, statuscode::norecord},
      {"past the $MFT", true, u"C:", 1 << 20, statuscode::norecord},
      {"a folder", true, u"C:", 137, statuscode::notfile},
      {"the root folder", true, u"C:\\", 5, statuscode::notfile},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    service_.administrator = k.administrator;
    stream s;
    searchservice::service::recoverreport report;
    EXPECT_EQ(recover(k.drive, k.entry, s, report), k.code);
    EXPECT_EQ(s.callbacks, 0);
  }
}

}  // namespace

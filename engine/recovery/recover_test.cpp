// Which records recovery takes for encrypted (any one of the three marks the file system
// leaves), and what a recovery of the fixture images hands its sink: its pieces and holes in the
// file's order, each at its offset, the end with what was lost, what it refuses with nothing
// handed on. The same served on a real socket through the service's forwarder, as a client
// receives it.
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
#include "engine/service/operations.h"
#include "platform/registry.h"
#include "rpc/searchservice.h"
#include "rpc/server.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace recovery {

namespace {

namespace fs = std::filesystem;

using ntfs::fixture::bytes;

bytes standard(uint32_t attributes) {
  bytes v(ntfs::layout::standard::size, 0);
  ntfs::fixture::put32(v, ntfs::layout::standard::fileattributes, attributes);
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
    ntfs::fixture::record r;
    r.resident(ntfs::layout::typecode::standardinformation, standard(k.fileattributes));
    const size_t data = r.nonresident(ntfs::layout::typecode::data, 0, 1, runs, 8192, k.dataname);
    ntfs::fixture::put16(r.data(), data + ntfs::layout::attribute::flags, k.dataflags);
    if (!k.utility.empty()) r.resident(loggedutility, bytes(64, 0), k.utility);
    bytes b = r.finish();
    ASSERT_TRUE(ntfs::applyfixups(b));
    EXPECT_EQ(recovery::encrypted(ntfs::attributes::get(b)), k.encrypted);
  }
}

// Serves recovery alone, through the service's forwarder: its result goes to the client as the
// status code itself, so that the test sees what recovery decided before any mapping to the
// interface's results.
class recoveryonly final : public searchservice::procedures {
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
    service::recoveryforwarder to(c, context);
    recovery::outcome o = recovery::recover(
        to, administrator, {drive, entry, (flags & searchservice::recoverraw) != 0}, nullptr);
    report.lost = o.lost;
    report.reused = o.reused;
    report.reason = std::u16string(o.reason.begin(), o.reason.end());
    return int32_t(o.result.code());
  }
};

// What came back, as runs: data (its bytes) or hole (its length), adjacent runs of one kind
// joined, so that how the stream was cut into pieces does not matter.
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

struct received {
  void data(std::span<const uint8_t> bytes) {
    if (segments.empty() || segments.back().hole) segments.push_back({false, 0, {}});
    segments.back().length += bytes.size();
    segments.back().bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  void hole(uint64_t count) {
    if (segments.empty() || !segments.back().hole) segments.push_back({true, 0, {}});
    segments.back().length += count;
  }
  uint64_t length() const {
    uint64_t n = 0;
    for (const segment& s : segments) n += s.length;
    return n;
  }
  std::vector<segment> segments;
  int calls = 0;
  bool ended = false, wrong = false;
};

// A plain sink: each piece and hole must come at the offset where the one before ended, none
// empty, nothing after the end. refuseafter: the calls it takes before it refuses one (-1: none).
struct collected final : recovery::sink, received {
  bool piece(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (!take(offset) || bytes.empty()) wrong = true;
    data(bytes);
    if (cancel) cancel->set();
    return calls != refuseat;
  }
  bool hole(uint64_t offset, uint64_t count) override {
    if (!take(offset) || count == 0) wrong = true;
    received::hole(count);
    return calls != refuseat;
  }
  bool end(uint64_t lostbytes, std::string_view why) override {
    if (!take(length())) wrong = true;
    ended = true;
    lost = lostbytes;
    reason = why;
    return true;
  }
  bool take(uint64_t offset) {
    ++calls;
    return !ended && !refused() && offset == length();
  }
  bool refused() const { return refuseat >= 0 && calls > refuseat; }
  int refuseat = -1;                     // the call (counted from 1) refused
  search::cancelflag* cancel = nullptr;  // set by the first piece
  uint64_t lost = 0;
  std::string reason;
};

// What a client receives on the wire: onrecovered pieces, onrecoveredhole counts, the end
// marker once, the caller's context with each.
struct wire final : searchservice::routines, received {
  bool onrecovered(std::span<const uint8_t> bytes, int32_t more, uint64_t context) override {
    ++calls;
    if (ended || context != 77) wrong = true;
    if (!more) {
      ended = true;
      if (!bytes.empty()) wrong = true;  // the end marker carries nothing
      return true;
    }
    if (bytes.empty()) wrong = true;  // a piece always has bytes
    data(bytes);
    return true;
  }
  bool onrecoveredhole(uint64_t count, uint64_t context) override {
    ++calls;
    if (ended || context != 77 || count == 0) wrong = true;
    hole(count);
    return true;
  }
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
// fixture-1k's $Bitmap: clusters 2075 and 2076.
constexpr uint64_t bitmapat = 2075 * kib;

class recoverserved : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    const std::string image = fixtures::image("fixture-1k", &why);
    // T: the volume cut in the middle of large.bin; U: cut where the $Bitmap begins; Z: a
    // source that holds no NTFS volume.
    const std::string cut = fixtures::truncated("fixture-1k", largeat + mib, &why);
    const std::string nobitmap = fixtures::truncated("fixture-1k", bitmapat, &why);
    const std::string none = fixtures::zeros(mib, &why);
    if (image.empty() || cut.empty() || nobitmap.empty() || none.empty()) {
      missing_ = why;
      return;
    }
    dir_ = fs::temp_directory_path() / ("nvrecover." + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "hklm.reg")
        << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
           "\"C:\"=\""
        << image << "\"\n\"T:\"=\"" << cut << "\"\n\"U:\"=\"" << nobitmap << "\"\n\"Z:\"=\"" << none
        << "\"\n";
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    ntfs::drives::sync();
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
  // Recovers entry of drive into a plain sink.
  static recovery::outcome recover(std::u16string_view drive, int64_t entry, collected& to,
                                   bool administrator = true) {
    return recovery::recover(to, administrator, {drive, entry, false}, nullptr);
  }
  // A recovery of C: that must hand on the whole file: what came.
  static collected whole(int64_t entry, uint64_t* reused = nullptr) {
    collected to;
    recovery::outcome o = recover(u"C:", entry, to);
    EXPECT_EQ(o.result.code(), statuscode::ok) << o.result.message();
    EXPECT_TRUE(to.ended);
    EXPECT_FALSE(to.wrong);
    EXPECT_EQ(to.lost, 0u);
    EXPECT_EQ(o.lost, 0u);
    if (reused) *reused = o.reused;
    return to;
  }
  // Recovers entry of drive through the socket; the status code recovery answered.
  statuscode served(std::u16string_view drive, int64_t entry, wire& w,
                    searchservice::procedures::recoverreport& report) {
    searchservice::client client(endpoint_);
    int32_t result = -1;
    EXPECT_EQ(client.recoverfile(drive, entry, 77, 0, w, result, report), 0u);
    return statuscode(result);
  }

  static inline std::string missing_;
  static inline fs::path dir_;
  static inline std::string endpoint_;
  static inline recoveryonly service_;
  static inline std::thread listener_;
};

const std::vector<segment> sparse = {
    data(fixtures::pattern("sparse head", 64 * kib)), hole(2 * mib),
    data(fixtures::pattern("sparse middle", 64 * kib)), hole(2 * mib),
    data(fixtures::pattern("sparse tail", 4 * kib))};

// Holes go as their length, never as zeros, each in its place between the pieces, and the
// end comes once, last.
TEST_F(recoverserved, PiecesAndHolesComeInTheFilesOrder) {
  struct kase {
    const char* what;
    int64_t entry;
    std::vector<segment> expected;
  } cases[] = {
      {"sparse", 144, sparse},
      {"all hole", 145, {hole(mib)}},
      {"resident", 64, {data("Nuvrel NTFS reader fixture.\n")}},
      {"empty", 139, {}},
      {"one run", 142, {data(fixtures::pattern("large", 2 * mib))}},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    uint64_t reused = 1;
    EXPECT_EQ(whole(k.entry, &reused).segments, k.expected);
    EXPECT_EQ(reused, 0u);
  }
  // 200 one-cluster pieces between one-cluster holes, the run list continued in an extension
  // record: each hole in its place.
  const collected s = whole(146);
  ASSERT_EQ(s.segments.size(), 399u);
  for (size_t i = 0; i < s.segments.size(); ++i) {
    EXPECT_EQ(s.segments[i].hole, i % 2 == 1) << i;
    EXPECT_EQ(s.segments[i].length, kib) << i;
  }
}

// A file whose runs cross the end of a cut volume keeps its length: what could be read comes
// in its place, the rest as one hole, and the end says how much was lost, not success.
TEST_F(recoverserved, BytesPastTheEndOfTheVolumeAreLostAsAHole) {
  collected to;
  recovery::outcome o = recover(u"T:", 142, to);
  EXPECT_EQ(o.result.code(), statuscode::incomplete);
  EXPECT_TRUE(to.ended);
  EXPECT_FALSE(to.wrong);
  const std::string whole = fixtures::pattern("large", 2 * mib);
  EXPECT_EQ(to.segments, (std::vector<segment>{data(whole.substr(0, mib)), hole(mib)}));
  EXPECT_EQ(to.lost, mib);
  EXPECT_EQ(o.lost, mib);
  EXPECT_FALSE(to.reason.empty());
  EXPECT_EQ(to.reason, o.reason);
}

// A deleted file's recovery reads the $Bitmap too (for the clusters now in use); what that read
// lost is not the file's, and the file's own loss keeps its own reason.
TEST_F(recoverserved, TheFilesLossIsToldApartFromTheBitmaps) {
  collected to;
  recovery::outcome o = recover(u"U:", 155, to);  // deleted; its 64 KiB lie past the cut
  EXPECT_EQ(o.result.code(), statuscode::incomplete) << o.result.message();
  EXPECT_TRUE(to.ended);
  EXPECT_EQ(to.segments, (std::vector<segment>{hole(64 * kib)}));
  EXPECT_EQ(o.lost, 64 * kib);
  EXPECT_EQ(o.reason, "a data run lies beyond the end of the volume");
  EXPECT_EQ(to.reason, o.reason);
  EXPECT_EQ(o.reused, 0u);  // not known: the $Bitmap could not be read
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
    uint64_t reused = ~uint64_t{0};
    whole(k.entry, &reused);
    EXPECT_EQ(reused, k.reused);
  }
}

// Every refusal comes before the sink is first called: nothing at all is handed on.
TEST_F(recoverserved, RefusalsHandNothing) {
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
    collected to;
    EXPECT_EQ(recover(k.drive, k.entry, to, k.administrator).result.code(), k.code);
    EXPECT_EQ(to.calls, 0);
  }
}

// A sink that cannot take a piece or a hole ends the recovery there: it is called no more (no
// end either), and the recovery says the client went away.
TEST_F(recoverserved, ASinkThatRefusesStopsTheRecovery) {
  struct kase {
    const char* what;
    std::u16string drive;
    int64_t entry;
    int refuseat;
  } cases[] = {
      {"the first piece", u"C:", 144, 1},
      {"the first hole", u"C:", 144, 2},
      {"a hole between many pieces", u"C:", 146, 10},
      {"the hole of a cut volume", u"T:", 142, 2},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    collected to;
    to.refuseat = k.refuseat;
    recovery::outcome o = recover(k.drive, k.entry, to);
    EXPECT_EQ(o.result.code(), statuscode::clientgone);
    EXPECT_EQ(to.calls, k.refuseat);
    EXPECT_FALSE(to.wrong);
    EXPECT_FALSE(to.ended);
  }
}

// A recovery cancelled part-way stops reading and ends with what it did not reach as lost,
// without a hole for it: the client removes or keeps a file it knows is cut short.
TEST_F(recoverserved, ACancelledRecoveryEndsWithWhatItDidNotReach) {
  search::cancelflag cancel;
  collected to;
  to.cancel = &cancel;
  // 200 one-cluster pieces between one-cluster holes.
  recovery::outcome o = recovery::recover(to, true, {u"C:", 146, false}, &cancel);
  EXPECT_EQ(o.result.code(), statuscode::cancelled);
  EXPECT_TRUE(to.ended);
  EXPECT_FALSE(to.wrong);
  EXPECT_EQ(to.reason, "cancelled");
  EXPECT_LT(to.length(), 399 * kib);
  EXPECT_EQ(to.length() + to.lost, 399 * kib);
}

// On the wire: pieces as onrecovered, holes as onrecoveredhole, the end marker once, the
// caller's context with each, the report with what was lost; a refusal sends nothing.
TEST_F(recoverserved, ServedAsTheClientReceivesIt) {
  {
    wire w;
    searchservice::procedures::recoverreport report;
    EXPECT_EQ(served(u"C:", 144, w, report), statuscode::ok);
    EXPECT_TRUE(w.ended);
    EXPECT_FALSE(w.wrong);
    EXPECT_EQ(w.segments, sparse);
    EXPECT_EQ(report.lost, 0u);
  }
  {
    wire w;
    searchservice::procedures::recoverreport report;
    EXPECT_EQ(served(u"T:", 142, w, report), statuscode::incomplete);
    EXPECT_TRUE(w.ended);
    EXPECT_FALSE(w.wrong);
    EXPECT_EQ(w.length(), 2 * mib);
    EXPECT_EQ(report.lost, mib);
    EXPECT_FALSE(report.reason.empty());
  }
  {
    wire w;
    searchservice::procedures::recoverreport report;
    EXPECT_EQ(served(u"C:", 164, w, report), statuscode::ok);
    EXPECT_EQ(report.reused, 2 * kib);
  }
  for (bool administrator : {false, true}) {
    service_.administrator = administrator;
    wire w;
    searchservice::procedures::recoverreport report;
    EXPECT_NE(served(u"C:", 137, w, report), statuscode::ok);
    EXPECT_EQ(w.calls, 0);
  }
}

}  // namespace

}  // namespace recovery

/*
 * Tests the journal tool first in memory, through record encoding, page placement and script
 * parsing, and then as a program run on a small NTFS image formatted for each test. What the
 * program prints and what usnjls lists are both parsed into the same struct, so one expected list
 * can check both. istat, fls, icat and ntfscat give an independent view of clusters, files and
 * streams. The last tests read two prepared images, one of them with deliberate damage.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "platform/text.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/oracle.h"
#include "tests/support/require.h"
#include "tools/mkjournal/script.h"
#include "tools/mkjournal/usn.h"

namespace {

namespace fs = std::filesystem;

// Reads a little-endian number by going from the highest byte down: the bytes 46 00 give 0x0046.
// The caller must keep at + bytes within b, since the index is not checked.
uint64_t get(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | uint8_t(b[at + i]);
  return v;
}

// Checks each field at its byte offset rather than through a decoder, so an error shared by writer
// and reader could not hide.
TEST(usnrecord, EncodesTheV2Layout) {
  usn::record r;
  r.file = usn::reference(70, 3);
  r.parent = usn::reference(5, 5);
  r.time = 0x01DA1747C66D0000;
  r.reason = usn::filecreate | usn::close;
  r.source = 2;
  r.security = 0x109;
  r.attributes = usn::attrdirectory;
  r.name = u"ab\u00e9";
  // The second argument is the record's own offset in $J, which is stored at byte 24 as its USN.
  std::string b = usn::encode(r, 0x12340);
  ASSERT_EQ(b.size(), 72u);  // 60 + 6 name bytes, rounded up to 8
  EXPECT_EQ(get(b, 0, 4), 72u);
  EXPECT_EQ(get(b, 4, 2), 2u);
  EXPECT_EQ(get(b, 6, 2), 0u);
  EXPECT_EQ(get(b, 8, 8), 0x0003000000000046u);
  EXPECT_EQ(get(b, 16, 8), 0x0005000000000005u);
  EXPECT_EQ(get(b, 24, 8), 0x12340u);
  EXPECT_EQ(get(b, 32, 8), 0x01DA1747C66D0000u);
  EXPECT_EQ(get(b, 40, 4), 0x80000100u);
  EXPECT_EQ(get(b, 44, 4), 2u);
  EXPECT_EQ(get(b, 48, 4), 0x109u);
  EXPECT_EQ(get(b, 52, 4), 0x10u);
  // The name length is in bytes, not characters: three UTF-16 units make 6.
  EXPECT_EQ(get(b, 56, 2), 6u);
  EXPECT_EQ(get(b, 58, 2), 60u);
  EXPECT_EQ(get(b, 60, 2), uint64_t('a'));
  EXPECT_EQ(get(b, 62, 2), uint64_t('b'));
  EXPECT_EQ(get(b, 64, 2), 0xE9u);
  // The name ends at byte 66, and the six bytes up to 72 must be zero.
  EXPECT_EQ(b.substr(66), std::string(6, '\0'));

  // Damage writes the given fields and keeps the true size.
  r.lengthfield = 13;
  // Takes the place of the offset passed to encode, as the expected 99 at byte 24 shows.
  r.usnfield = 99;
  b = usn::encode(r, 0x12340);
  EXPECT_EQ(b.size(), 72u);
  EXPECT_EQ(get(b, 0, 4), 13u);
  EXPECT_EQ(get(b, 24, 8), 99u);
}

// The size is 60 + 2 * units, rounded up to a multiple of 8. Two units give exactly 64, and a
// third makes 66, which becomes 72. The longest name, 255 units, gives 570 and so 576.
TEST(usnrecord, SizesAreRoundedToEight) {
  struct {
    size_t units;
    uint32_t size;
  } cases[] = {{0, 64}, {1, 64}, {2, 64}, {3, 72}, {6, 72}, {7, 80}, {255, 576}};
  for (const auto& c : cases) {
    usn::record r;
    r.name.assign(c.units, u'x');
    EXPECT_EQ(usn::size(r), c.size) << c.units;
  }
}

// A record that would cross a 4096-byte page moves to the next one, unless straddle is set. From
// 4040 a 64-byte record would end at 4104, so it goes to 4096 and leaves 56 zero bytes behind.
TEST(usnappender, RecordsStayInsideAPage) {
  struct {
    int64_t start;
    size_t units;  // name length: the record takes 60 + 2 * units, rounded up to 8
    bool straddle;
    int64_t usn;  // where the record goes
  } cases[] = {
      {0, 2, false, 0},
      {4032, 2, false, 4032},                  // ends exactly at the page end
      {4040, 2, false, 4096},                  // would cross: the page tail stays zero
      {4001, 0, false, 4008},                  // 8-byte alignment first
      {4033, 2, false, 4096},                  // aligned to 4040, then it would cross
      {4040, 2, true, 4040},                   // damage: allowed across
      {8192 + 3520, 255, false, 8192 + 3520},  // 576 bytes fill the page to its end
      {8192 + 3528, 255, false, 12288},
  };
  for (const auto& c : cases) {
    usn::appender a(c.start);
    usn::record r;
    r.name.assign(c.units, u'n');
    EXPECT_EQ(a.add(r, c.straddle), c.usn) << c.start << " " << c.units;
    // Padding belongs to the buffered bytes, so start stays where the appender began and the zeros
    // are written along with the record.
    EXPECT_EQ(a.start(), c.start);
    EXPECT_EQ(a.end(), c.usn + usn::size(r));
    std::string pad = a.bytes().substr(0, size_t(c.usn - c.start));
    EXPECT_EQ(pad, std::string(pad.size(), '\0'));
    // The USN stored in the record must be the offset where it was placed, not the one where the
    // search for room began.
    EXPECT_EQ(get(a.bytes(), size_t(c.usn - c.start) + 24, 8), uint64_t(c.usn));
  }
}

// Reasons are words joined by "|" or a single number. An empty part, a word in the wrong case and
// a number over 32 bits are refused. "basic-info|security|hard-link|stream" adds up as 0x8000 +
// 0x800 + 0x10000 + 0x200000 = 0x218800.
TEST(usnreasons, Parse) {
  struct {
    std::string text;
    std::optional<uint32_t> bits;
  } cases[] = {
      {"create", 0x100},
      {"create|close", 0x80000100},
      {"rename-old", 0x1000},
      {"rename-new|close", 0x80002000},
      {"delete|close", 0x80000200},
      {"data", 0x3},
      {"extend|overwrite|truncation", 0x7},
      {"basic-info|security|hard-link|stream", 0x218800},
      {"0x80000102", 0x80000102},
      {"258", 258},
      {"", std::nullopt},
      {"create|", std::nullopt},
      {"|create", std::nullopt},
      {"crate", std::nullopt},
      {"Create", std::nullopt},
      {"0x", std::nullopt},
      {"0x1FFFFFFFF", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usn::parsereasons(c.text), c.bits) << c.text;
}

// Error texts are compared whole, so rewording a message in the parser means changing it here. The
// kind is not looked at for lines that must fail, hence the {} in those rows.
TEST(mkjournalscript, ParsesLines) {
  struct {
    std::string line;
    std::string error;  // "" when it parses
    script::kind what;
  } cases[] = {
      {"create 5 64 a.txt", "", script::kind::record},
      {"create|close 5-5 64-2 \"a b.txt\" attr=0x10 time=5 straddle", "", script::kind::record},
      {"0x2 0x0005000000000005 64 x", "", script::kind::record},
      {"hole 64K", "", script::kind::hole},
      {"zeros 24", "", script::kind::zeros},
      {"raw 00ff", "", script::kind::raw},
      {"align 4096", "", script::kind::align},
      {"clock 133000000000000000", "", script::kind::clock},
      {"op create docs/a.txt", "", script::kind::create},
      {"op mkdir docs", "", script::kind::mkdir},
      {"op delete docs/a.txt", "", script::kind::remove},
      {"op rename \"docs/a b.txt\" c.txt", "", script::kind::rename},
      {"op write a.txt 1M", "", script::kind::write},
      {"create 5 64", "a record needs REASONS PARENT FILE NAME", {}},
      {"crate 5 64 a", "unknown reasons crate", {}},
      {"create 5x 64 a", "bad PARENT 5x", {}},
      {"create 5 64-70000 a", "bad FILE 64-70000", {}},
      {"create 5 64 a colour=1", "unknown option colour", {}},
      {"create 5 64 a attr=", "bad option attr=", {}},
      {"create 5 64 \"a", "unclosed quote", {}},
      {"create 5 64 \"a\"b", "text after a closing quote", {}},
      {"create 5 64 " + std::string(256, 'n'), "NAME is over 255 UTF-16 units", {}},
      {"hole 0", "a hole takes 1 byte to 1 TiB", {}},
      {"hole", "usage: hole N", {}},
      {"align 24", "align takes a power of two up to 64 MiB", {}},
      {"zeros 1G", "zeros takes at most 64 MiB", {}},
      {"raw 0", "usage: raw HEXBYTES", {}},
      {"raw zz", "usage: raw HEXBYTES", {}},
      {"op move a b", "unknown op move", {}},
      {"op rename a", "usage: op rename FROM TO", {}},
      {"op write a 0", "bad BYTES 0", {}},
  };
  for (const auto& c : cases) {
    std::optional<script::step> s;
    std::string why;
    bool ok = script::parse(c.line, s, why);
    // One comparison serves both outcomes: a line that parses gives "", which matches the empty
    // error in its row, and a line wrongly refused shows its reason.
    EXPECT_EQ(ok ? "" : why, c.error) << c.line;
    if (ok) {
      // Must be an ASSERT, because the next line dereferences s.
      ASSERT_TRUE(s) << c.line;
      EXPECT_EQ(int(s->what), int(c.what)) << c.line;
    }
  }

  std::optional<script::step> s;
  std::string why;
  ASSERT_TRUE(
      script::parse("create|close 5-5 64 \"a \\\"b\\\\.txt\" attr=0x10 usn=7 length=9", s, why));
  EXPECT_EQ(s->rec.reason, 0x80000100u);
  EXPECT_EQ(s->parent.value, usn::reference(5, 5));
  EXPECT_FALSE(s->parent.lookup);
  EXPECT_EQ(s->file.value, 64u);
  EXPECT_TRUE(s->file.lookup);
  EXPECT_EQ(s->rec.name, u"a \"b\\.txt");
  EXPECT_EQ(s->rec.attributes, 0x10u);
  EXPECT_EQ(s->rec.usnfield, 7);
  EXPECT_EQ(s->rec.lengthfield, 9u);
  // s still holds the record parsed above, so this also shows that a blank or comment line clears
  // the output instead of leaving the old step in it.
  for (std::string blank : {"", "   ", "# a comment", "  # indented"}) {
    ASSERT_TRUE(script::parse(blank, s, why)) << blank;
    EXPECT_FALSE(s) << blank;
  }
}

// --- against the image and The Sleuth Kit ----------------------------------------------------

// One record as mkjournal append prints it, or as usnjls -l lists it.
struct listed {
  int64_t usn = 0;
  uint32_t reason = 0;
  std::string file, parent;  // "RECORD-SEQUENCE"
  std::string name;
  int64_t time = -1;  // Unix seconds; only usnjls gives it
  // Leaves time out, because the printed lines carry none and would otherwise never equal what
  // usnjls lists. Times are checked on their own.
  bool operator==(const listed& o) const {
    return usn == o.usn && reason == o.reason && file == o.file && parent == o.parent &&
           name == o.name;
  }
};

// Lets a failed comparison print readable records. The stream goes back to decimal after the
// reason, or later numbers would come out in hex.
std::ostream& operator<<(std::ostream& os, const listed& r) {
  return os << r.usn << " " << std::hex << r.reason << std::dec << " " << r.file << " " << r.parent
            << " " << r.name;
}

// The name stands last on the line because it may hold spaces: the other fields are read word by
// word and the rest of the line is the name.
std::vector<listed> parseprinted(const std::string& text) {
  std::vector<listed> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    listed r;
    std::string reason;
    f >> r.usn >> reason >> r.file >> r.parent;
    // Base 16 accepts the 0x prefix that mkjournal prints. Text that is no number throws and fails
    // the test.
    r.reason = uint32_t(std::stoul(reason, nullptr, 16));
    // Drops the single space after the parent, so that it does not become part of the name.
    f.get();
    std::getline(f, r.name);
    out.push_back(r);
  }
  return out;
}

// usnjls -l: blocks of "Key: value" lines; reasons as words.
std::vector<listed> parseusnjls(const std::string& text) {
  // The words usnjls prints for reason bits. One missing here shows up as a mismatch, through the
  // fallback bit used below.
  static const std::map<std::string, uint32_t> words = {
      {"DATA_OVERWRITE", 0x1},       {"DATA_EXTEND", 0x2},
      {"DATA_TRUNCATION", 0x4},      {"NAMED_DATA_OVERWRITE", 0x10},
      {"NAMED_DATA_EXTEND", 0x20},   {"NAMED_DATA_TRUNCATION", 0x40},
      {"FILE_CREATE", 0x100},        {"FILE_DELETE", 0x200},
      {"EA_CHANGE", 0x400},          {"SECURITY_CHANGE", 0x800},
      {"RENAME_OLD_NAME", 0x1000},   {"RENAME_NEW_NAME", 0x2000},
      {"INDEXABLE_CHANGE", 0x4000},  {"BASIC_INFO_CHANGE", 0x8000},
      {"HARD_LINK_CHANGE", 0x10000}, {"CLOSE", 0x80000000}};
  std::vector<listed> out;
  std::istringstream in(text);
  std::string line;
  listed r;
  // Gives the text after key when the current line starts with it. The "\x01" for no match keeps
  // an empty value apart from a line of another kind.
  auto value = [&](const std::string& key) {
    return line.compare(0, key.size(), key) == 0 ? line.substr(key.size()) : std::string("\x01");
  };
  while (std::getline(in, line)) {
    std::string v;
    // The key has to stand at the start of the line, so "Parent Reference Number: " is not
    // mistaken for this one.
    if ((v = value("Reference Number: ")) != "\x01") {
      r.file = v;
    } else if ((v = value("Parent Reference Number: ")) != "\x01") {
      r.parent = v;
    } else if ((v = value("Update Sequence Number: ")) != "\x01") {
      r.usn = std::stoll(v);
    } else if ((v = value("Time: ")) != "\x01") {
      // Zeroed first because strptime sets only the fields its format names. timegm then reads the
      // result as UTC.
      struct tm tm = {};
      if (strptime(v.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) r.time = timegm(&tm);
    } else if ((v = value("Reason: ")) != "\x01") {
      std::istringstream w(v);
      std::string word;
      // An unknown word sets 0x40000000, a bit that no word in the table has, so the record cannot
      // equal an expected one by accident.
      r.reason = 0;
      while (w >> word) r.reason |= words.count(word) ? words.at(word) : 0x40000000;
    } else if ((v = value("Name: ")) != "\x01") {
      r.name = v;
      // The name closes a record, so it must be the last of these lines in a block. r is then
      // cleared, and a line missing from the next block shows as a default instead of an old
      // value.
      out.push_back(r);
      r = {};
    }
  }
  return out;
}

// A temporary folder that lives as long as the object and is deleted with all it holds.
class scratch {
 public:
  scratch() {
    // An empty TMPDIR counts as unset.
    const char* tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkjournal.XXXXXX";
    // mkdtemp replaces the six X's in t itself, which is why t is a modifiable string. If it
    // fails, dir_ stays empty and SetUp stops the test.
    if (mkdtemp(t.data())) dir_ = t;
  }
  ~scratch() {
    // With an error code remove_all reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The sbin folders are tried by full path because they are often not in an ordinary user's PATH.
// An empty result means that none was found.
std::string mkntfsprogram() {
  for (std::string p : {"mkntfs", "/usr/sbin/mkntfs", "/sbin/mkntfs"})
    if (command::exists(p) || (p[0] == '/' && access(p.c_str(), X_OK) == 0)) return p;
  return "";
}

// The program under test comes from the NV_BIN folder, never from PATH. SetUp checks that the
// variable is set before a test uses this.
std::string mkjournalprogram() {
  const char* bin = getenv("NV_BIN");
  return std::string(bin ? bin : "") + "/mkjournal";
}

// Gives each test a newly formatted volume of its own, so the tests can run in any order. The
// volume has no journal yet; a test makes one with the create command.
class mkjournal : public testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("NV_BIN")) NV_MISSING() << "NV_BIN is not set";
    if (mkntfsprogram().empty()) NV_MISSING() << "mkntfs (ntfs-3g) is not installed";
    if (!command::exists("usnjls") || !oracle::available())
      NV_MISSING() << "The Sleuth Kit (usnjls, fls, icat) is not installed";
    ASSERT_FALSE(work_.dir().empty());
    image_ = work_.dir() + "/volume.ntfs";
    // resize_file works only on a file that exists, so an empty one is made first.
    std::ofstream(image_).close();
    fs::resize_file(image_, 16 << 20);  // sparse
    // -F lets mkntfs format a plain file, and -s, -p, -H and -S give the geometry it cannot ask a
    // file for. The cluster size of 4096 matters to the tests: the expected hole sizes and the
    // cluster list of $J depend on it.
    ASSERT_EQ(command::run({mkntfsprogram(), "-q", "-F", "-T", "-s", "512", "-p", "0", "-H", "0",
                            "-S", "0", "-c", "4096", "-L", "JOURNAL", image_},
                           nullptr),
              0);
  }

  // Puts the program and the image in front, so a test names only the command and its options.
  // Returns the exit status.
  int tool(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    args.insert(args.begin(), {mkjournalprogram(), image_});
    return command::run(args, out, "", err);
  }

  // Appends the script and returns what mkjournal printed.
  std::vector<listed> append(const std::string& text, int64_t time = 1700000000) {
    // Each call gets a script file of its own.
    std::string path = work_.dir() + "/script" + std::to_string(scripts_++);
    // The temporary stream is destroyed at the end of this statement, so the text is on disk and
    // the file closed before the tool reads it.
    std::ofstream(path) << text;
    std::string out, err;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that has a result.
    EXPECT_EQ(tool({"append", "--time", std::to_string(time), path}, &out, &err), 0) << err;
    return parseprinted(out);
  }

  // Splits the output into key and value by white space, which works because neither ever holds a
  // space.
  std::map<std::string, std::string> info() {
    std::string out, err;
    EXPECT_EQ(tool({"info"}, &out, &err), 0) << err;
    std::map<std::string, std::string> m;
    std::istringstream in(out);
    std::string k, v;
    while (in >> k >> v) m[k] = v;
    return m;
  }

  std::vector<listed> usnjls() {
    std::string out, err;
    EXPECT_EQ(command::run({"usnjls", "-l", image_}, &out, "", &err), 0) << err;
    return parseusnjls(out);
  }

  // The clusters of $J as istat lists them, 0 for a sparse one.
  std::vector<int64_t> jclusters() {
    std::string out;
    EXPECT_EQ(command::run({"istat", image_, info()["record"]}, &out), 0);
    std::vector<int64_t> c;
    // The cluster numbers follow the line that names $J and end at the first line that does not
    // start with a digit. If $J is not found the list is empty, and the caller's size check fails.
    size_t at = out.find("Name: $J");
    if (at == std::string::npos) return c;
    std::istringstream in(out.substr(out.find('\n', at) + 1));
    std::string line;
    while (std::getline(in, line) && !line.empty() && isdigit(uint8_t(line[0]))) {
      std::istringstream w(line);
      int64_t n;
      while (w >> n) c.push_back(n);
    }
    return c;
  }

  scratch work_;
  std::string image_;
  int scripts_ = 0;
};

// Reads the new journal back in three ways: through the tool's own info, as raw $Max bytes through
// ntfscat, and through The Sleuth Kit.
TEST_F(mkjournal, CreateGivesMaxAndAnEmptySparseJ) {
  std::string err;
  ASSERT_EQ(tool({"create", "--id", "0x01DA2B3C4D5E6F70", "--max-size", "16M", "--allocation-delta",
                  "2M", "--lowest-valid", "4096"},
                 nullptr, &err),
            0)
      << err;
  auto i = info();
  EXPECT_EQ(i["id"], "0x01da2b3c4d5e6f70");
  EXPECT_EQ(i["max-size"], "16777216");
  EXPECT_EQ(i["allocation-delta"], "2097152");
  EXPECT_EQ(i["lowest-valid"], "4096");
  EXPECT_EQ(i["first-usn"], "0");
  EXPECT_EQ(i["next-usn"], "0");

  // $Max through ntfs-3g's own reader: MaximumSize, AllocationDelta, UsnJournalID,
  // LowestValidUsn.
  std::string max;
  // 0x80 is the $DATA attribute type; the name picks the $Max stream. Its 32 bytes are four 64-bit
  // numbers.
  ASSERT_EQ(
      command::run({"ntfscat", "-a", "0x80", "-n", "$Max", image_, "/$Extend/$UsnJrnl"}, &max), 0);
  ASSERT_EQ(max.size(), 32u);
  EXPECT_EQ(get(max, 0, 8), 16u << 20);
  EXPECT_EQ(get(max, 8, 8), 2u << 20);
  EXPECT_EQ(get(max, 16, 8), 0x01DA2B3C4D5E6F70u);
  EXPECT_EQ(get(max, 24, 8), 4096u);

  // Named streams only, $J non-resident and sparse; usnjls finds it by name and lists nothing.
  std::vector<oracle::entry> entries;
  ASSERT_TRUE(oracle::fls(image_, false, entries, &err)) << err;
  std::vector<std::string> journal;
  for (const auto& e : entries)
    if (e.path.starts_with("$Extend/$UsnJrnl")) journal.push_back(e.path);
  EXPECT_EQ(journal, (std::vector<std::string>{"$Extend/$UsnJrnl:$J", "$Extend/$UsnJrnl:$Max"}));
  std::string stat;
  ASSERT_EQ(command::run({"istat", image_, i["record"]}, &stat), 0);
  EXPECT_NE(stat.find("Name: $J   Non-Resident, Sparse   size: 0"), std::string::npos) << stat;
  EXPECT_TRUE(usnjls().empty());

  // A second journal only in place of the first.
  EXPECT_EQ(tool({"create"}, nullptr, &err), 1);
  EXPECT_NE(err.find("has a journal already"), std::string::npos) << err;
  // Puts a record in the first journal, so that the empty listing after --replace proves the old
  // $J is gone.
  append("create 5 5 a.txt\n");
  ASSERT_EQ(tool({"create", "--replace", "--id", "42"}, nullptr, &err), 0) << err;
  i = info();
  EXPECT_EQ(i["id"], "0x000000000000002a");
  EXPECT_EQ(i["next-usn"], "0");
  EXPECT_TRUE(usnjls().empty());
}

// One script goes through normal records, a move to the next page and two holes. Its USNs are
// worked out by hand and compared with both the tool's output and usnjls.
TEST_F(mkjournal, RecordsReadBackThroughUsnjls) {
  ASSERT_EQ(tool({"create", "--id", "7"}), 0);
  // 255 units is the longest name allowed and makes a 576-byte record, so six of them nearly fill
  // the page.
  std::string longname(255, 'L');
  // 200 units in all: 60 + 400 is 460, rounded up to a 464-byte record.
  std::string crossing = "crosses-" + std::string(192, 'C');
  std::string script =
      "hole 8K\n"  // the dropped head: FirstUsn 8192
      "create 5 11 a.txt\n"
      "create|close 5-5 0x000B00000000000B \"b c.txt\" attr=0x10\n"
      "delete|close 11 64 \"naïve Ελληνικά 😀.txt\"\n";
  for (int k = 0; k < 6; ++k) script += "data 5 11 " + longname + "\n";  // fills the page
  script += "rename-old 5 11 " + crossing +
            "\n"           // would cross the page: goes to the next one
            "hole 5000\n"  // page tail zeroed, then two sparse clusters
            "rename-new 11 64-9 after-hole.txt\n"
            "0x80000000 5 11 last\n";
  auto printed = append(script);

  std::u16string greek = text::toutf16("naïve Ελληνικά 😀.txt");
  // Counted in UTF-16 units, not UTF-8 bytes or characters: the emoji takes two units. The name
  // has 21 of them, so 60 + 42 = 102 becomes 104.
  int64_t greeksize = (60 + int64_t(greek.size()) * 2 + 7) / 8 * 8;
  int64_t u = 8192 + 72 + 80 + greeksize;
  std::vector<listed> expected = {
      {8192, 0x100, "11-11", "5-5", "a.txt"},
      {8192 + 72, 0x80000100, "11-11", "5-5", "b c.txt"},
      {8192 + 72 + 80, 0x80000200, "64-1", "11-11", "naïve Ελληνικά 😀.txt"},
  };
  for (int k = 0; k < 6; ++k) expected.push_back({u + 576 * k, 0x3, "11-11", "5-5", longname});
  // Guards the arithmetic of the test itself. u is 8448, six long records end at 11904, and 464
  // more would reach 12368, past the page end at 12288. If a name were changed so that the record
  // fitted, the test would no longer cover the move.
  ASSERT_GT(u + 576 * 6 + 464, 12288);  // the next record would cross
  expected.push_back({12288, 0x1000, "11-11", "5-5", crossing});
  // 12288 + 464 padded to 16384, then 8192 sparse bytes.
  expected.push_back({24576, 0x2000, "64-9", "11-11", "after-hole.txt"});
  expected.push_back({24576 + 88, 0x80000000, "11-11", "5-5", "last"});
  EXPECT_EQ(printed, expected);

  auto read = usnjls();
  EXPECT_EQ(read, expected);
  // Holes and padding take no tick, so the k-th record is exactly k seconds after the --time
  // value.
  for (size_t k = 0; k < read.size(); ++k)
    EXPECT_EQ(read[k].time, 1700000000 + int64_t(k)) << k;  // a second apart

  auto i = info();
  EXPECT_EQ(i["first-usn"], "8192");
  EXPECT_EQ(i["next-usn"], std::to_string(24576 + 88 + 72));
  // Clusters: two sparse (the dropped head), two written (the second ends in the zeros before
  // the hole), two sparse, one written.
  auto c = jclusters();
  // $J is 24736 bytes long, a little over six clusters of 4096, so it has seven.
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 0);
  EXPECT_NE(c[2], 0);
  EXPECT_NE(c[3], 0);
  EXPECT_EQ(c[4], 0);
  EXPECT_EQ(c[5], 0);
  EXPECT_NE(c[6], 0);

  // Appending again continues at NextUsn.
  auto more = append("create 5 11 again\n", 1800000000);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].usn, 24576 + 88 + 72);
  EXPECT_EQ(usnjls().size(), expected.size() + 1);
}

// Runs real file operations and checks that the records agree with the MFT as fls and icat see it
// afterwards.
TEST_F(mkjournal, OperationsChangeTheMftAsTheRecordsSay) {
  ASSERT_EQ(tool({"create", "--id", "7"}), 0);
  auto printed = append(
      "op mkdir docs\n"
      "op mkdir archive\n"
      "op create docs/report.txt\n"
      "op write docs/report.txt 6000\n"
      "op rename docs/report.txt archive/report-2024.txt\n"  // a move
      "op create \"docs/temp file.tmp\"\n"
      "op delete \"docs/temp file.tmp\"\n");
  EXPECT_EQ(usnjls(), printed);

  std::vector<oracle::entry> entries;
  std::string err;
  ASSERT_TRUE(oracle::fls(image_, false, entries, &err)) << err;
  std::map<std::string, oracle::entry> bypath;
  for (const auto& e : entries) bypath[e.path] = e;
  // A missing path gives a text that cannot equal a record number, so the failure names the path.
  // The count comes first because bypath[path] would add an empty entry.
  auto record = [&](const std::string& path) {
    return bypath.count(path) ? std::to_string(bypath[path].record) : "missing " + path;
  };
  // Cuts the sequence from "RECORD-SEQUENCE", because the entries are compared by record number
  // alone.
  auto number = [](const std::string& ref) { return ref.substr(0, ref.find('-')); };
  std::string docs = record("docs"), archive = record("archive");
  std::string report = record("archive/report-2024.txt");
  // Two records for each of the three creations and folders before the rename and for the write,
  // three for the rename, two for the temporary file and one for its deletion. The loop below
  // indexes expected by this count, so a wrong one must stop the test here.
  ASSERT_EQ(printed.size(), 14u);
  struct {
    uint32_t reason;
    std::string file, parent, name;
  } expected[] = {
      {0x100, docs, "5", "docs"},
      {0x80000100, docs, "5", "docs"},
      {0x100, archive, "5", "archive"},
      {0x80000100, archive, "5", "archive"},
      {0x100, report, docs, "report.txt"},
      {0x80000100, report, docs, "report.txt"},
      {0x2, report, docs, "report.txt"},
      {0x80000002, report, docs, "report.txt"},
      {0x1000, report, docs, "report.txt"},
      {0x2000, report, archive, "report-2024.txt"},
      {0x80002000, report, archive, "report-2024.txt"},
      {0x100, "", docs, "temp file.tmp"},
      {0x80000100, "", docs, "temp file.tmp"},
      {0x80000200, "", docs, "temp file.tmp"},
  };
  // An empty file in a row means no comparison: the temporary file is gone from the listing of
  // live files, so its number is checked against the deleted entries instead.
  for (size_t k = 0; k < printed.size(); ++k) {
    EXPECT_EQ(printed[k].reason, expected[k].reason) << k;
    if (!expected[k].file.empty()) {
      EXPECT_EQ(number(printed[k].file), expected[k].file) << k;
    }
    EXPECT_EQ(number(printed[k].parent), expected[k].parent) << k;
    EXPECT_EQ(printed[k].name, expected[k].name) << k;
  }
  EXPECT_EQ(bypath.count("docs/report.txt"), 0u);
  std::string data;
  ASSERT_TRUE(oracle::icat(image_, bypath["archive/report-2024.txt"].record, data, &err)) << err;
  EXPECT_EQ(data.size(), 6000u);

  // The deleted file: its record is free and fls lists it deleted, as the journal says.
  std::vector<oracle::entry> deleted;
  ASSERT_TRUE(oracle::fls(image_, true, deleted, &err)) << err;
  bool found = false;
  for (const auto& e : deleted)
    if (e.path == "docs/temp file.tmp") {
      found = true;
      // printed[13] is the last record, the deletion, and must name the MFT record that fls shows
      // as deleted.
      EXPECT_EQ(std::to_string(e.record), number(printed[13].file));
    }
  EXPECT_TRUE(found);
}

// The first line is good and the second is not. Status 2 with next-usn still 0 shows that the good
// line was not written either, because the whole script is parsed before the image is opened.
TEST_F(mkjournal, BadScriptLeavesTheImageAlone) {
  ASSERT_EQ(tool({"create", "--id", "7"}), 0);
  std::string path = work_.dir() + "/bad", err;
  std::ofstream(path) << "create 5 11 fine\ncreate 5 11\n";
  EXPECT_EQ(tool({"append", path}, nullptr, &err), 2);
  EXPECT_NE(err.find("line 2: a record needs REASONS PARENT FILE NAME"), std::string::npos) << err;
  EXPECT_EQ(info()["next-usn"], "0");
  // An operation that fails stops the run with status 1.
  std::ofstream(path) << "op delete no-such-file\n";
  EXPECT_EQ(tool({"append", path}, nullptr, &err), 1);
  EXPECT_NE(err.find("no-such-file"), std::string::npos) << err;
}

// The committed fixtures: what tests/data/README.md says they hold.
TEST(mkjournalfixtures, JournalHoldsTheDocumentedChanges) {
  if (!command::exists("usnjls")) NV_MISSING() << "The Sleuth Kit (usnjls) is not installed";
  std::string why;
  std::string image = fixtures::image("journal", &why);
  ASSERT_FALSE(image.empty()) << why;
  std::string out, err;
  ASSERT_EQ(command::run({"usnjls", "-l", image}, &out, "", &err), 0) << err;
  auto records = parseusnjls(out);
  ASSERT_EQ(records.size(), 141u);
  EXPECT_EQ(records.front().usn, 65536);  // FirstUsn: the head was dropped
  EXPECT_EQ(records.back().usn, 118864);  // NextUsn 118944
  // Keyed by USN, so that the rows below can pick out records by position.
  std::map<int64_t, listed> byusn;
  for (const auto& r : records) {
    byusn[r.usn] = r;
    EXPECT_EQ(r.usn % 8, 0) << r;
    // listed holds no record length, so this checks only that the fixed 60 bytes before the name
    // lie within one page.
    EXPECT_LE(r.usn % 4096 + 60, 4096) << r;
  }
  struct {
    int64_t usn;
    uint32_t reason;
    std::string file, parent, name;
  } expected[] = {
      {65536, 0x100, "65-1", "5-5", "docs"},
      {66656, 0x1000, "69-1", "65-1", "notes.txt"},  // a rename in place
      {66736, 0x2000, "69-1", "65-1", "notes-old.txt"},
      {66912, 0x1000, "68-1", "65-1", "report.txt"},  // a move
      {66992, 0x2000, "68-1", "66-1", "report.txt"},
      {67520, 0x80000200, "71-1", "65-1", "draft.tmp"},  // record 71 deleted, then reused
      {67600, 0x5, "68-1", "66-1", "report.txt"},        // written by a record line
      {69632, 0x80000100, "71-2", "67-1",                // after a page tail (from 69560)
       "IMG_05 holiday by the sea, a long name that makes big records.jpg"},
      {102400, 0x100, "111-1", "5-5", "after-hole.txt"},  // after a hole
      {102752, 0x1000, "67-1", "5-5", "photos 2024"},     // a folder renamed
      {102840, 0x2000, "67-1", "5-5", "photos"},
      {118784, 0x100, "112-1", "5-5", "last.txt"},  // after another hole
  };
  for (const auto& e : expected) {
    // Checked before the lookup, because byusn[e.usn] would quietly add an empty record for a USN
    // that is not there.
    ASSERT_EQ(byusn.count(e.usn), 1u) << e.usn;
    const listed& r = byusn[e.usn];
    EXPECT_EQ(r.reason, e.reason) << e.usn;
    EXPECT_EQ(r.file, e.file) << e.usn;
    EXPECT_EQ(r.parent, e.parent) << e.usn;
    EXPECT_EQ(r.name, e.name) << e.usn;
  }
  // The record before the page tail ends short of the page.
  ASSERT_EQ(byusn.count(69368), 1u);
  // The record ends at 69560, which leaves 72 bytes in the page. The next one has a 65-unit name
  // and takes 192, so it starts at 69632.
  EXPECT_LT(69368 + 192, 69632);
}

// Reads $J as raw bytes, since a journal reader might skip or refuse the damaged records whose
// fields are checked here.
TEST(mkjournalfixtures, DamagedJournalHoldsTheDocumentedDamage) {
  if (!oracle::available()) NV_MISSING() << "The Sleuth Kit (icat) is not installed";
  std::string why;
  std::string image = fixtures::image("journal-damaged", &why);
  ASSERT_FALSE(image.empty()) << why;
  std::string j;
  // The address is in The Sleuth Kit's form: MFT record 64, attribute type 128 ($DATA), attribute
  // id 4.
  ASSERT_TRUE(oracle::icat(image, "64-128-4", j, &why)) << why;  // $Extend/$UsnJrnl:$J
  // The last record starts at 53248 and takes 88 bytes.
  ASSERT_EQ(j.size(), 53336u);
  auto length = [&](size_t at) { return get(j, at, 4); };
  auto usnfield = [&](size_t at) { return get(j, at + 24, 8); };
  // Finds the name from its own length field at byte 56 and the fixed offset 60. A wrong
  // RecordLength therefore does not stop the record from being identified.
  auto name = [&](size_t at) {
    std::u16string n;
    for (size_t k = 0; k < get(j, at + 56, 2); k += 2) n += char16_t(get(j, at + 60 + k, 2));
    return text::toutf8(n);
  };
  // length is the stored value, not the space the record takes. The 40 at 4096 is less than the 60
  // bytes before a name, and the 8192 at 12288 is two whole pages.
  struct {
    size_t at;
    uint64_t length;  // the RecordLength field
    std::string name;
  } expected[] = {
      {0, 80, "good.txt"},
      {4096, 40, "short-length.txt"},
      {4192, 96, "after-short.txt"},
      {8192, 93, "odd-length.txt"},
      {12288, 8192, "past-page.txt"},
      {16384, 88, "wrong-usn.txt"},
      {20480, 0, "zero-length.txt"},
      {24616, 96, "after-garbage.txt"},
      {30720, 96, "after-zeros.txt"},
      {36824, 96, "across-pages.txt"},
      {40960, 88, "version-3.txt"},
      {53248, 88, "last-good.txt"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(length(e.at), e.length) << e.at;
    EXPECT_EQ(name(e.at), e.name) << e.at;
    // A record's USN equals its offset in $J, except at 16384, where the damage is a stored 12345.
    EXPECT_EQ(usnfield(e.at), e.at == 16384 ? 12345u : e.at) << e.at;
  }
  EXPECT_EQ(get(j, 24576, 4), 0x67452301u);                   // garbage
  EXPECT_EQ(j.substr(28672, 2048), std::string(2048, '\0'));  // zeros before a record
  // 36824 is 4056 bytes into page 8, so 96 bytes run 56 past its end.
  EXPECT_GT(36824 % 4096 + 96, 4096u);                        // across pages 8 and 9
  EXPECT_EQ(get(j, 40960 + 4, 2), 3u);                        // major version 3
  // 45056 + 8192 is 53248, where last-good.txt starts, so the hole reaches right up to that
  // record.
  EXPECT_EQ(j.substr(45056, 8192), std::string(8192, '\0'));  // the hole reads as zeros
}

}  // namespace

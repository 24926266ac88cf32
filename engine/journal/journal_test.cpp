// The change journal on the committed journal images (tools/mkjournal), checked against The
// Sleuth Kit's usnjls, and the monitors on copies of them.
#include "engine/journal/journal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/ntfs/drives.h"
#include "platform/lock.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/command.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace fs = std::filesystem;

namespace journal {

using namespace journal;

namespace {

constexpr uint64_t journalrecord = 64;  // $Extend\$UsnJrnl on both images

struct opened {
  std::unique_ptr<ntfs::ntfsvolume> volume;
  ntfs::volumeptr source;
};

std::string imagepath(const std::string& name) {
  std::string why;
  std::string path = fixtures::image(name, &why);
  EXPECT_FALSE(path.empty()) << why;
  return path;
}

std::unique_ptr<usnreader> openreader(const std::string& path) {
  usnreader::opened o = usnreader::open(ntfs::opensource(path), u"C:");
  EXPECT_TRUE(o.reader) << o.result.message();
  return std::move(o.reader);
}

// Every record from FirstUsn on, read as the monitor reads: buffer by buffer.
std::vector<usnrecord> readall(usnreader& r, int64_t from = 0) {
  std::vector<usnrecord> all, some;
  int64_t next = 0;
  for (int reads = 0; reads < 1000; ++reads) {
    EXPECT_TRUE(r.read(from, some, next).ok());
    all.insert(all.end(), some.begin(), some.end());
    if (next == from || next >= r.data().nextusn) break;
    from = next;
  }
  return all;
}

std::string reference(uint64_t ref) {
  return std::to_string(ref & 0xFFFFFFFFFFFFull) + "-" + std::to_string(ref >> 48);
}

// usnjls -m: version|length|reference|parent|usn|seconds.fraction|reason|source|security|
// attributes|name, one record a line.
std::string asusnjls(const usnrecord& r, uint32_t length) {
  const int64_t unix100ns = r.timestamp - 116444736000000000ll;
  std::ostringstream o;
  o << "2.0|" << length << '|' << reference(r.reference) << '|' << reference(r.parent) << '|'
    << r.usn << '|' << unix100ns / 10000000 << '.' << unix100ns % 10000000 << '|' << r.reason
    << "|0|0|" << r.attributes << '|' << text::toutf8(r.name);
  return o.str();
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The registry of the test: drive C: is the image, the log goes to a file, the poll interval
// as given.
class settings {
 public:
  settings(const std::string& image, uint32_t pollms) {
    dir_ = fs::temp_directory_path() /
           ("nvjournal." + std::to_string(getpid()) + "." + std::to_string(count_++));
    fs::create_directories(dir_);
    std::ofstream reg(dir_ / "hklm.reg");
    reg << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
           "\"log to file\"=\"yes\"\n\"logfile\"=\""
        << (dir_ / "nv.log").string() << "\"\n\"JournalPollInterval\"=dword:" << std::hex << pollms
        << std::dec
        << "\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
           "\"C:\"=\""
        << image << "\"\n";
    reg.close();
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    loginit();
    ntfs::drives::sync();
  }
  ~settings() {
    deinit();
    logclose();
    unsetenv("NUVREL_HKLM");
    registry::reload();
    fs::remove_all(dir_);
  }
  std::string log() const {
    std::ifstream f(dir_ / "nv.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  fs::path dir() const { return dir_; }

 private:
  static inline int count_ = 0;
  fs::path dir_;
};

// Records a handler was given, from the monitor thread.
struct collected {
  platform::mutex mu;
  platform::condvar changed;
  std::vector<usnrecord> records NV_GUARDED_BY(mu);
  std::vector<uint64_t> serials NV_GUARDED_BY(mu);

  std::vector<int64_t> currents NV_GUARDED_BY(mu);  // currentusn during each call

  handler fn() {
    return [this](uint64_t serial, const std::vector<usnrecord>& buffer, int64_t) {
      const int64_t current = currentusn(serial);
      {
        platform::lockguard l(mu);
        for (const usnrecord& r : buffer) {
          records.push_back(r);
          serials.push_back(serial);
          currents.push_back(current);
        }
      }
      changed.notifyall();
      return true;
    };
  }
  // Waits until n records came (no time limit: a monitor that never sees them hangs the test,
  // which ctest's timeout reports).
  std::vector<usnrecord> waitfor(size_t n) {
    platform::uniquelock l(mu);
    while (records.size() < n) changed.wait(l);
    return records;
  }
  size_t size() {
    platform::lockguard l(mu);
    return records.size();
  }
};

}  // namespace

// Identity, range and every record against usnjls, which reads the same image independently.
TEST(journal, recordsasusnjls) {
  if (!command::exists("usnjls")) NV_MISSING() << "usnjls (sleuthkit) is not installed";
  const std::string image = imagepath("journal");
  std::unique_ptr<usnreader> r = openreader(image);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recordnumber(), journalrecord);
  EXPECT_EQ(r->data().id, 0x01DA3C5A7B000000ull);
  EXPECT_EQ(r->data().firstusn, 65536);
  EXPECT_EQ(r->data().nextusn, 118944);
  EXPECT_EQ(r->data().maximumsize, 32u << 20);
  EXPECT_EQ(r->data().allocationdelta, 8u << 20);

  std::string out;
  ASSERT_EQ(command::run({"usnjls", "-m", image}, &out), 0);
  std::vector<std::string> expected = lines(out);
  ASSERT_EQ(expected.size(), 141u);
  std::vector<usnrecord> records = readall(*r);
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // The length is usnjls's own field: the distance to the next record, or the name's end.
    const std::string& e = expected[i];
    const uint32_t length = uint32_t(std::stoul(e.substr(4, e.find('|', 4) - 4)));
    EXPECT_EQ(asusnjls(records[i], length), e) << "record " << i;
  }
  // Under 32 KiB of records: one read from the start takes them all, and ends at NextUsn.
  std::vector<usnrecord> one;
  int64_t next = 0;
  ASSERT_TRUE(r->read(0, one, next).ok());
  EXPECT_EQ(one.size(), records.size());
  EXPECT_EQ(next, 118944);
  // A start inside the range is kept; one in a hole goes past the hole.
  ASSERT_TRUE(r->read(67152, one, next).ok());
  EXPECT_EQ(one.front().name, u"caf\u00e9 \u00fcn\u00efcode \U0001F600.jpg");
  ASSERT_TRUE(r->read(90000, one, next).ok());
  EXPECT_EQ(one.front().usn, 102400);
  EXPECT_EQ(one.front().name, u"after-hole.txt");
  ASSERT_TRUE(r->read(118944, one, next).ok());
  EXPECT_TRUE(one.empty());
  EXPECT_EQ(next, 118944);
}

// Damage is given up a page at a time; what follows the damage on the next page is read, and
// the read always ends.
TEST(journal, damaged) {
  std::unique_ptr<usnreader> r = openreader(imagepath("journal-damaged"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data().id, 0x01DA3C5A7B00BAD0ull);
  EXPECT_EQ(r->data().firstusn, 0);
  EXPECT_EQ(r->data().nextusn, 53336);
  std::vector<usnrecord> records = readall(*r);
  std::vector<std::pair<int64_t, std::u16string>> got;
  for (const usnrecord& rec : records) got.emplace_back(rec.usn, rec.name);
  const std::vector<std::pair<int64_t, std::u16string>> expected = {
      {0, u"good.txt"}, {80, u"good.txt"}, {53248, u"last-good.txt"}};
  EXPECT_EQ(got, expected);
  // Every start, aligned or not, ends with the same sound records after it.
  for (int64_t from : {1, 4096, 8192, 12288, 16384, 20480, 24576, 28672, 30720, 36824, 36864, 40960,
                       45056, 53000}) {
    std::vector<usnrecord> some = readall(*r, from);
    for (const usnrecord& rec : some) EXPECT_GE(rec.usn, from);
    ASSERT_FALSE(some.empty()) << from;
    EXPECT_EQ(some.back().name, u"last-good.txt") << from;
  }
}

// The first USN sync chooses, and the log lines of a sync.
TEST(journal, syncstart) {
  struct row {
    const char* image;
    int64_t start;
    bool resume;
    int64_t chosen;
  };
  const row rows[] = {
      // resumed below FirstUsn: FirstUsn; at or above: exactly there
      {"journal", 0, true, 65536},
      {"journal", 4096, true, 65536},
      {"journal", 65536, true, 65536},
      {"journal", 67152, true, 67152},
      {"journal", 118944, true, 118944},
      // a new build (start 0, not resumed): FirstUsn when above 0, else NextUsn
      {"journal", 0, false, 65536},
      {"journal-damaged", 0, false, 53336},
      {"journal-damaged", 0, true, 0},
      {"journal-damaged", 80, true, 80},
      {"journal-damaged", 80, false, 53336},
  };
  for (const row& r : rows) {
    settings reg(imagepath(r.image), 1000);
    const uint64_t serial = 0x1234;
    ASSERT_TRUE(sync(u"C:", serial, r.start, r.resume, nullptr).ok()) << r.image << " " << r.start;
    EXPECT_EQ(currentusn(serial), r.chosen) << r.image << " " << r.start << " " << r.resume;
    journaldata d;
    ASSERT_TRUE(data(serial, d).ok());
    EXPECT_EQ(d.id,
              std::string(r.image) == "journal" ? 0x01DA3C5A7B000000ull : 0x01DA3C5A7B00BAD0ull);
    deinit();
    char line[128];
    std::snprintf(line, sizeof line, "ntfs::journal::sync: C:, serial: 1234, usn=%llx\n",
                  static_cast<unsigned long long>(r.chosen));
    EXPECT_NE(reg.log().find(line), std::string::npos) << reg.log();
    EXPECT_EQ(currentusn(serial), 0);
  }
}

// Without a state: currentusn is 0 and no monitor starts; a failed sync leaves none, and says
// why, to its caller and in its log line.
TEST(journal, withoutstate) {
  settings reg(imagepath("fixture"), 1000);  // NTFS, but no journal
  EXPECT_EQ(currentusn(0x77), 0);
  EXPECT_EQ(startmonitor(0x77).code(), statuscode::norecord);
  const status nojournal = sync(u"C:", 0x77, 0, false, nullptr);
  EXPECT_EQ(nojournal.code(), statuscode::norecord);
  EXPECT_EQ(nojournal.message(), "no $Extend\\$UsnJrnl");
  EXPECT_EQ(startmonitor(0x77).code(), statuscode::norecord);
  EXPECT_EQ(currentusn(0x77), 0);
  EXPECT_EQ(sync(u"Q:", 0x78, 0, false, nullptr).code(), statuscode::nodrive);
  EXPECT_EQ(startmonitor(0x78).code(), statuscode::norecord);
  journaldata d;
  EXPECT_EQ(data(0x78, d).code(), statuscode::norecord);
  EXPECT_FALSE(query(u"C:", d).ok());
  const std::string log = reg.log();
  EXPECT_NE(log.find("ntfs::journal::sync: DIC failed, vol=C:, le=2: no $Extend\\$UsnJrnl\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ntfs::journal::sync: CF failed, vol=Q:, le=2: no such drive\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("monitoring"), std::string::npos) << log;
}

// A copy of the journal image, removed at the end, and mkjournal (from $NV_BIN) to change it.
struct journalcopy {
  explicit journalcopy(const std::string& tag)
      : path(fs::temp_directory_path() /
             ("nvjournal-" + tag + "." + std::to_string(getpid()) + ".ntfs")),
        mkjournal(std::string(getenv("NV_BIN")) + "/mkjournal") {
    fs::copy_file(imagepath("journal"), path, fs::copy_options::overwrite_existing);
  }
  ~journalcopy() { fs::remove(path); }
  // Appends the changes of an append script's lines.
  void append(const std::string& lines) const {
    const fs::path script = path.string() + ".txt";
    std::ofstream(script) << lines;
    std::string out, err;
    EXPECT_EQ(command::run({mkjournal, path.string(), "append", script.string()}, &out, "", &err),
              0)
        << err;
    fs::remove(script);
  }
  const fs::path path;
  const std::string mkjournal;
};

// $J's clusters cut off the image (the first at cluster 368): a read says where $J stopped and
// why, both under a reader opened before the cut and under one opened after it.
TEST(journal, aJournalCutShortSaysWhereItStops) {
  if (!getenv("NV_BIN")) NV_MISSING() << "NV_BIN is not set";
  journalcopy c("cut");
  std::unique_ptr<usnreader> before = openreader(c.path.string());
  ASSERT_TRUE(before);
  fs::resize_file(c.path, 368 * 4096);
  std::unique_ptr<usnreader> after = openreader(c.path.string());
  ASSERT_TRUE(after);
  struct kase {
    usnreader* reader;
    const char* why;
  } kases[] = {
      {before.get(), "the journal's $J at offset 65536 cannot be read: 0 of 20480 bytes"},
      {after.get(), "the journal's $J at offset 65536 lies beyond the volume"},
  };
  for (const kase& k : kases) {
    std::vector<usnrecord> got;
    int64_t next = 0;
    status s = k.reader->read(0, got, next);
    EXPECT_EQ(s.code(), statuscode::unreadable);
    EXPECT_EQ(s.message(), k.why);
    EXPECT_EQ(next, 65536);
    EXPECT_TRUE(got.empty());
  }
}

// $J grown before its records are written reads as zeros up to NextUsn: a patient read stops
// there (the records may come), an impatient one passes the zeros over; once records follow
// the zeros, both pass them over to the records.
TEST(journal, zerosUpToNextUsnAreWaitedForByAPatientRead) {
  if (!getenv("NV_BIN")) NV_MISSING() << "NV_BIN is not set";
  journalcopy c("zeros");
  const fs::path& copy = c.path;
  const auto append = [&](const std::string& lines) { c.append(lines); };
  append("align 4096\n");
  std::unique_ptr<usnreader> r = openreader(copy.string());
  ASSERT_TRUE(r);
  const int64_t zeros = r->data().nextusn;
  append("zeros 12288\n");
  ASSERT_TRUE(r->refresh().ok());
  std::vector<usnrecord> got;
  int64_t next = 0;
  ASSERT_TRUE(r->read(zeros, got, next, /*patient=*/true).ok());
  EXPECT_EQ(next, zeros);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(r->read(zeros, got, next, /*patient=*/false).ok());
  EXPECT_EQ(next, (r->data().nextusn - 1) & ~int64_t{4095})
      << "passed over up to the page NextUsn falls in";

  append("op create after-zeros.txt\n");
  ASSERT_TRUE(r->refresh().ok());
  for (bool patient : {true, false}) {
    ASSERT_TRUE(r->read(zeros, got, next, patient).ok());
    ASSERT_FALSE(got.empty()) << patient;
    EXPECT_EQ(got.front().name, u"after-zeros.txt") << patient;
  }
}

// The monitor hands on the records already there, then those appended while it runs, in
// order, each once, and moves the current USN past them.
TEST(journal, monitorfollows) {
  if (!getenv("NV_BIN")) NV_MISSING() << "NV_BIN is not set";
  journalcopy image("copy");
  const fs::path& copy = image.path;
  const std::string mkjournal = image.mkjournal;
  settings use(copy.string(), 20);
  const uint64_t serial = 0xABC;
  collected c;
  ASSERT_TRUE(sync(u"C:", serial, 118784, true, c.fn()).ok());  // the last record, last.txt
  ASSERT_TRUE(startmonitor(serial).ok());
  EXPECT_EQ(startmonitor(serial).code(), statuscode::failed);  // one monitor per volume
  std::vector<usnrecord> first = c.waitfor(2);
  EXPECT_EQ(first[0].name, u"last.txt");
  EXPECT_EQ(first[1].usn, 118864);

  const fs::path script = use.dir() / "append.txt";
  std::ofstream(script) << "op create followed.txt\nop rename followed.txt moved.txt\n"
                           "op delete moved.txt\n";
  std::string out, err;
  ASSERT_EQ(command::run({mkjournal, copy.string(), "append", script.string()}, &out, "", &err), 0)
      << err;
  std::vector<usnrecord> got = c.waitfor(8);
  const std::vector<std::pair<std::u16string, uint32_t>> expected = {
      {u"last.txt", reason::filecreate},  // as the image holds them
      {u"last.txt", reason::filecreate | reason::close},
      {u"followed.txt", reason::filecreate},
      {u"followed.txt", reason::filecreate | reason::close},
      {u"followed.txt", reason::renameoldname},
      {u"moved.txt", reason::renamenewname},
      {u"moved.txt", reason::renamenewname | reason::close},
      {u"moved.txt", reason::filedelete | reason::close},
  };
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, expected[i].first) << i;
    EXPECT_EQ(got[i].reason, expected[i].second) << i;
    if (i > 0) {
      EXPECT_GT(got[i].usn, got[i - 1].usn) << i;
    }
  }
  {
    platform::lockguard l(c.mu);
    for (uint64_t s : c.serials) EXPECT_EQ(s, serial);
  }

  // 500 records more, about 42 KiB: more than one buffer of 32 KiB. Each record is handed on
  // once, in order, and during a buffer's records the current USN is where that buffer began.
  std::ofstream bulk(script);
  for (int i = 0; i < 250; ++i) bulk << "op create bulk" << i << ".txt\n";
  bulk.close();
  ASSERT_EQ(command::run({mkjournal, copy.string(), "append", script.string()}, &out, "", &err), 0)
      << err;
  got = c.waitfor(expected.size() + 500);
  ASSERT_EQ(got.size(), expected.size() + 500);
  std::set<int64_t> buffers;
  {
    platform::lockguard l(c.mu);
    for (size_t i = expected.size(); i < got.size(); ++i) {
      EXPECT_EQ(got[i].name,
                u"bulk" + text::toutf16(std::to_string((i - expected.size()) / 2)) + u".txt");
      EXPECT_GT(got[i].usn, got[i - 1].usn);
      EXPECT_LE(c.currents[i], got[i].usn);
      EXPECT_GE(c.currents[i], c.currents[i - 1]);
      EXPECT_GT(c.currents[i], got[expected.size() - 1].usn);
      buffers.insert(c.currents[i]);
    }
  }
  EXPECT_GE(buffers.size(), 2u);
  journaldata now;
  ASSERT_TRUE(query(u"C:", now).ok());
  // The USN moves once the buffer was handled: wait for it without a clock.
  while (currentusn(serial) != now.nextusn) std::this_thread::yield();
  deinit();
  EXPECT_EQ(c.size(), expected.size() + 500);
  EXPECT_NE(use.log().find("ntfs::journal: monitoring abc...\n"), std::string::npos);
  EXPECT_NE(use.log().find("ntfs::journal::deinit... complete\n"), std::string::npos);
}

// A stop request ends a monitor that waits for its next poll (an hour away) at once: deinit
// returns, the thread joined, and no record was handed on.
TEST(journal, deinitduringwait) {
  const std::string image = imagepath("journal");
  settings reg(image, 3600000);
  collected c;
  ASSERT_TRUE(sync(u"C:", 0x55, 0, false, c.fn()).ok());
  ASSERT_TRUE(sync(u"C:", 0x56, 118944, true, c.fn()).ok());  // at NextUsn: nothing to read
  ASSERT_TRUE(startmonitor(0x56).ok());
  deinit();
  EXPECT_EQ(c.size(), 0u);
  EXPECT_EQ(currentusn(0x56), 0);
  EXPECT_FALSE(startmonitor(0x56).ok());
}

// A handler that could not take its records (memory ran out) leaves the position where it
// was: the same records come again at the next poll, with one log line, and only once they
// are taken does the current USN move.
TEST(journal, refusedRecordsComeAgain) {
  const std::string image = imagepath("journal");
  settings use(image, 20);
  const uint64_t serial = 0xDEF;
  platform::mutex mu;
  platform::condvar changed;
  std::vector<std::pair<int64_t, size_t>> calls;  // the current USN and the records, each call
  const auto fn = [&](uint64_t s, const std::vector<usnrecord>& records, int64_t) {
    const int64_t current = currentusn(s);
    platform::lockguard l(mu);
    calls.emplace_back(current, records.size());
    changed.notifyall();
    return calls.size() > 2;  // the first two calls fail
  };
  ASSERT_TRUE(sync(u"C:", serial, 118784, true, fn).ok());  // the last record, last.txt
  ASSERT_TRUE(startmonitor(serial).ok());
  {
    platform::uniquelock l(mu);
    while (calls.size() < 3) changed.wait(l);
  }
  while (currentusn(serial) != 118944) std::this_thread::yield();
  deinit();
  platform::lockguard l(mu);
  ASSERT_GE(calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].first, 118784) << i;
    EXPECT_EQ(calls[i].second, 2u) << i;
  }
  EXPECT_EQ(calls.size(), 3u) << "taken records are not handed on again";
  EXPECT_NE(use.log().find("were not applied; read again"), std::string::npos) << use.log();
}

// A handler that fails on an error other than memory running out ends the monitor, which says
// why in the log and tells its owner, as for a journal it can no longer follow: an owner left
// untold would go on taking its rows for current.
TEST(journal, aHandlerThatFailsEndsTheMonitorAndItsOwnerIsTold) {
  const std::string image = imagepath("journal");
  settings use(image, 20);
  const uint64_t serial = 0xFA1;
  platform::mutex mu;
  platform::condvar told;
  int calls = 0;
  std::string why;
  const auto fn = [&](uint64_t, const std::vector<usnrecord>&, int64_t) -> bool {
    {
      platform::lockguard l(mu);
      ++calls;
    }
    throw std::runtime_error("disk I/O error");
  };
  const auto lost = [&](uint64_t s, const char* w) {
    platform::lockguard l(mu);
    why = std::to_string(s) + ": " + w;
    told.notifyall();
  };
  ASSERT_TRUE(sync(u"C:", serial, 118784, true, fn, lost).ok());  // the last record, last.txt
  ASSERT_TRUE(startmonitor(serial).ok());
  {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    platform::uniquelock l(mu);
    while (why.empty() && std::chrono::steady_clock::now() < until) told.waituntil(l, until);
  }
  // The position stays before the records that were not taken.
  EXPECT_EQ(currentusn(serial), 118784);
  deinit();
  platform::lockguard l(mu);
  EXPECT_EQ(why, std::to_string(serial) + ": following it failed on an error");
  EXPECT_EQ(calls, 1) << "a monitor that failed goes on reading";
  EXPECT_NE(use.log().find("following the journal failed at usn 1d000 (disk I/O error); it stops"),
            std::string::npos)
      << use.log();
}

// A journal deleted and created again while it is followed (mkjournal gives the new one a
// record of another sequence): the monitor does not wait in silence for a journal record that
// no longer holds it, but ends and tells its owner.
TEST(journal, aJournalReplacedWhileFollowedIsTold) {
  if (!getenv("NV_BIN")) NV_MISSING() << "NV_BIN is not set";
  journalcopy image("replaced");
  settings use(image.path.string(), 20);
  const uint64_t serial = 0xAB0;
  platform::mutex mu;
  platform::condvar told;
  std::string why;
  const auto lost = [&](uint64_t, const char* w) {
    platform::lockguard l(mu);
    why = w;
    told.notifyall();
  };
  ASSERT_TRUE(sync(u"C:", serial, 118944, true, nullptr, lost).ok());  // at NextUsn
  ASSERT_TRUE(startmonitor(serial).ok());
  std::string out, err;
  ASSERT_EQ(command::run({image.mkjournal, image.path.string(), "create", "--replace", "--id",
                          "0x01DA3C5A7B00FFFF"},
                         &out, "", &err),
            0)
      << err;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  platform::uniquelock l(mu);
  while (why.empty() && std::chrono::steady_clock::now() < until) told.waituntil(l, until);
  EXPECT_EQ(why, "the journal was deleted and created again") << use.log();
}

}  // namespace journal

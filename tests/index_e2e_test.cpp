// The index as a user meets it: built and searched through nvfind against the real service,
// kept current from the change journal while mkjournal changes a copy of a journal image
// under the running service, across a restart and across kill -9. The volume itself, through
// the ordinary MFT search of the same service, is the oracle of every index answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "platform/text.h"
#include "rpc/searchservice.h"
#include "tests/support/command.h"
#include "tests/support/disks.h"
#include "tests/support/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> sortedlines(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) v.push_back(line);
  std::sort(v.begin(), v.end());
  return v;
}

// Polls check until it holds or the time is up; returns its last answer.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 10s,
                std::chrono::milliseconds pause = 50ms) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(pause);
  }
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs nvfind against engine; killed after a minute, so that a service that never answers
// fails the test instead of stopping the suite (nvfind itself waits out a first SIGTERM).
int nvfind(const running::engine& engine, const std::vector<std::string>& args, std::string* out,
           std::string* err = nullptr, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> bounded = {"timeout", "-s", "KILL", "60"};
  bounded.insert(bounded.end(), prefix.begin(), prefix.end());
  return engine.nvfind(args, out, err, bounded);
}

// A private folder, removed with what it holds. Only its owner may enter it, so that a caller
// run as another user cannot read the images inside.
struct tempdir {
  tempdir() {
    std::string templ = (fs::temp_directory_path() / "nvindexe2e.XXXXXX").string();
    if (mkdtemp(templ.data())) path = templ;
  }
  ~tempdir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
  fs::path path;
};

// The volume serial of an NTFS image (boot sector offset 0x48) as index files are named:
// lower-case hexadecimal without leading zeros.
std::string serialof(const std::string& image) {
  std::ifstream f(image, std::ios::binary);
  unsigned char b[8] = {};
  f.seekg(0x48);
  if (!f.read(reinterpret_cast<char*>(b), sizeof b)) return "";
  uint64_t serial = 0;
  for (int i = 7; i >= 0; --i) serial = serial << 8 | b[i];
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(serial));
  return text;
}

// mkjournal's records carry this clock (2024-01-02 00:00 UTC, one second more a record), so
// the same script on two copies of an image writes the same records.
const char* journalclock = "1704153600";

// Appends the changes of script (mkjournal append's lines) to the image and its journal.
bool changevolume(const std::string& image, const std::vector<std::string>& script,
                  std::string& why) {
  const std::string file = image + ".script";
  {
    std::ofstream s(file);
    for (const auto& line : script) s << line << "\n";
  }
  std::string out, err;
  int code = command::run(
      {running::bindir() + "/mkjournal", image, "append", "--time", journalclock, file}, &out, "",
      &err);
  fs::remove(file);
  if (code != 0) why = "mkjournal append: " + err;
  return code == 0;
}

// The next USN of the image's journal: where the records appended next begin.
int64_t nextusn(const std::string& image) {
  std::string out;
  if (command::run({running::bindir() + "/mkjournal", image, "info"}, &out) != 0) return -1;
  size_t at = out.find("next-usn ");
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 9));
}

// What an index file holds, read with SQLite beside the service.
struct indexfile {
  bool exists = false;
  bool complete = false;  // the secondary indexes of a finished build are there
  int64_t maxusn = -1;
  // reference, parent, lastmodified, size, name; in reference order
  std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t, std::string>> rows;
};

bool readindex(const fs::path& path, indexfile& f, std::string& why) {
  f = indexfile{};
  if (!fs::exists(path)) return true;
  f.exists = true;
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    why = "cannot open " + path.string();
    sqlite3_close(c);
    return false;
  }
  sqlite3_busy_timeout(c, 5000);
  auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(c, sql, -1, &s, nullptr) != SQLITE_OK) {
      why = std::string(sql) + ": " + sqlite3_errmsg(c);
      return false;
    }
    int r;
    while ((r = sqlite3_step(s)) == SQLITE_ROW) row(s);
    if (r != SQLITE_DONE) why = std::string(sql) + ": " + sqlite3_errmsg(c);
    sqlite3_finalize(s);
    return r == SQLITE_DONE;
  };
  bool ok = each("PRAGMA index_list(file)", [&](sqlite3_stmt*) { f.complete = true; }) &&
            each("SELECT maxusn FROM usn",
                 [&](sqlite3_stmt* s) { f.maxusn = sqlite3_column_int64(s, 0); }) &&
            each("SELECT reference, parent, lastmodified, size, name FROM file ORDER BY reference",
                 [&](sqlite3_stmt* s) {
                   const unsigned char* name = sqlite3_column_text(s, 4);
                   f.rows.emplace_back(sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1),
                                       sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3),
                                       name ? reinterpret_cast<const char*>(name) : "");
                 });
  sqlite3_close(c);
  return ok;
}

// The setting lines of an indexing service: its index folder, and a journal polled often so
// that changes arrive within a test's patience.
std::string indexsettings(const fs::path& folder) {
  return "\"IndexLocation\"=\"" + folder.string() + "\"\n\"JournalPollInterval\"=dword:00000032\n";
}

// A copy of a committed image served as C: by a service with an index folder of its own.
class indexedvolume {
 public:
  // Copies the image and changes it with script before any service sees it.
  bool make(const std::string& name, const std::vector<std::string>& script, std::string& why) {
    if (dir_.path.empty()) {
      why = "mkdtemp failed";
      return false;
    }
    std::string source = fixtures::image(name, &why);
    if (source.empty()) return false;
    image = (dir_.path / (name + ".ntfs")).string();
    index = dir_.path / "index";
    fs::create_directories(index);
    fs::copy_file(source, image, fs::copy_options::overwrite_existing);
    fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write);
    dbfile = index / (serialof(image) + ".db");
    return script.empty() || changevolume(image, script, why);
  }
  bool start(std::string& why) { return engine.start({{"C:", image}}, indexsettings(index), &why); }
  int stop() { return engine.stop(); }
  // kill -9, as a crash or a power cut of the service alone.
  void crash() {
    if (engine.pid() > 0) kill(engine.pid(), SIGKILL);
    engine.stop();  // reaps it and drops its run folder
  }
  int nvfind(const std::vector<std::string>& args, std::string* out, std::string* err = nullptr,
             const std::vector<std::string>& prefix = {}) const {
    return ::nvfind(engine, args, out, err, prefix);
  }
  int build(std::string* err = nullptr) {
    std::string out;
    return nvfind({"-q", "--build-index", "C:"}, &out, err);
  }
  // Every path of the volume in use, from the MFT or from the index. A search that fails
  // gives a line saying so, unlike on each side, so that two failures never compare equal.
  std::vector<std::string> paths(bool fromindex) const {
    std::string out, err;
    std::vector<std::string> args = {"-q", "C:"};
    if (fromindex) args.insert(args.begin(), "--index");
    int code = nvfind(args, &out, &err);
    if (code != 0 && code != 1)
      return {(fromindex ? "index search failed: " : "search failed: ") + err};
    return sortedlines(out);
  }
  // Every file in use with its record, size and time (-l), from the MFT or from the index.
  std::vector<std::string> longlines(bool fromindex) const {
    std::string out, err;
    std::vector<std::string> args = {"-q", "-l", "C:"};
    if (fromindex) args.insert(args.begin(), "--index");
    int code = nvfind(args, &out, &err);
    if (code != 0 && code != 1)
      return {(fromindex ? "index search failed: " : "search failed: ") + err};
    return sortedlines(out);
  }
  // Every path in use with its size as a search asking for folders without one gives it ("path
  // size", -1 for a folder, which nvfind never asks for), from the MFT or from the index.
  std::vector<std::string> sizes(bool fromindex) const {
    struct lines : searchservice::routines {
      bool onresult(const searchservice::result& r) override {
        if (!r.path.empty()) out.push_back(text::toutf8(r.path) + " " + std::to_string(r.size));
        return true;
      }
      std::vector<std::string> out;
    } got;
    int32_t flags = searchservice::flagnofoldersize;
    if (fromindex) flags |= searchservice::flagindex | searchservice::flagallrows;
    searchservice::client client(engine.endpoint());
    int32_t result = -1;
    const uint32_t code = client.search(u"C:", u"", u"", flags, got, result);
    if (code != 0 || result != searchservice::resultdone)
      return {"search failed: " + std::to_string(code) + " " + std::to_string(result)};
    std::sort(got.out.begin(), got.out.end());
    return got.out;
  }
  bool change(const std::vector<std::string>& script, std::string& why) {
    return changevolume(image, script, why);
  }
  indexfile read() const {
    indexfile f;
    std::string why;
    EXPECT_TRUE(readindex(dbfile, f, why)) << why;
    return f;
  }

  std::string image;
  fs::path index, dbfile;
  running::engine engine;

 private:
  tempdir dir_;
};

bool present(const std::vector<std::string>& paths, const std::string& path) {
  return std::binary_search(paths.begin(), paths.end(), path);
}

bool under(const std::vector<std::string>& paths, const std::string& folder) {
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return p.rfind(folder + "\\", 0) == 0; });
}

// Changes that a running service reads from the journal, each with what the index must show
// afterwards. On the journal fixture: docs/report-final.txt, photos/ (the ünïcode photo,
// IMG_21 … IMG_40), after-hole.txt and last.txt are there to start with.
struct expectation {
  std::string path;
  bool there;
};

const std::vector<std::string> whilerunning = {
    "op create \"docs/created while running.txt\"",
    "op write \"docs/created while running.txt\" 5000",
    "op mkdir \"new folder\"",
    "op create \"new folder/inner.txt\"",
    "op delete last.txt",
    "op rename after-hole.txt \"after-hole renamed.txt\"",
    "op rename docs/report-final.txt \"archive/report moved.txt\"",
    "op rename photos \"photos renamed\"",
    "op create \"it's a 'quoted' \\\"name\\\".txt\"",
    "op create docs/short-lived.tmp",
    "op delete docs/short-lived.tmp",
    "op create docs/case.txt",
    "op rename docs/case.txt docs/CASE.txt",
};
const std::vector<expectation> afterrunning = {
    {"C:\\docs\\created while running.txt", true},
    {"C:\\new folder", true},
    {"C:\\new folder\\inner.txt", true},
    {"C:\\last.txt", false},
    {"C:\\after-hole.txt", false},
    {"C:\\after-hole renamed.txt", true},
    {"C:\\docs\\report-final.txt", false},
    {"C:\\archive\\report moved.txt", true},
    {"C:\\photos renamed\\café ünïcode 😀.jpg", true},
    {"C:\\photos renamed\\IMG_40 holiday by the sea, a long name that makes big records.jpg", true},
    {"C:\\it's a 'quoted' \"name\".txt", true},
    {"C:\\docs\\short-lived.tmp", false},
    {"C:\\docs\\case.txt", false},
    {"C:\\docs\\CASE.txt", true},
};

// Whether the index shows every expectation, and nothing under gone (a folder renamed); the
// first that fails goes to *first.
bool shows(const indexedvolume& v, const std::vector<expectation>& want, std::string* first,
           const std::string& gone = "") {
  auto paths = v.paths(true);
  for (const auto& e : want) {
    if (present(paths, e.path) != e.there) {
      *first = (e.there ? "missing " : "still there ") + e.path;
      return false;
    }
  }
  if (!gone.empty() && under(paths, gone)) {
    *first = "a path still under " + gone;
    return false;
  }
  return true;
}

class indexe2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (running::bindir().empty()) NV_MISSING() << "NV_BIN is not set";
    if (!command::exists("zstd")) NV_MISSING() << "zstd is not installed";
  }
  static bool canchangeuser() { return geteuid() == 0 && command::exists("setpriv"); }
  static std::vector<std::string> nobody() {
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
};

// A search through the index of a volume that has none: no results and no file, whatever the
// pattern kind; and the search leaves the volume free to be built at once. The index built is
// found again at the next start.
TEST_F(indexe2e, SearchWithoutAnIndexFileFindsNothingAndCreatesNothing) {
  indexedvolume v;
  std::string why;
  ASSERT_TRUE(v.make("sample", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  const std::vector<std::vector<std::string>> searches = {
      {"-i", "C:"}, {"-i", "C:", "letter"}, {"-i", "-g", "C:", "*.txt"}, {"-i", "-r", "C:", "."}};
  for (const auto& args : searches) {
    std::string out, err;
    EXPECT_EQ(v.nvfind(args, &out, &err), 1) << testing::PrintToString(args) << err;
    EXPECT_EQ(out, "") << testing::PrintToString(args);
    EXPECT_TRUE(fs::is_empty(v.index)) << testing::PrintToString(args);
  }
  std::string err;
  ASSERT_EQ(v.build(&err), 0) << err;
  EXPECT_TRUE(v.read().complete);
  std::string out, mft;
  EXPECT_EQ(v.nvfind({"-q", "-i", "C:", "letter to"}, &out, &err), 0) << err;
  EXPECT_EQ(v.nvfind({"-q", "C:", "letter to"}, &mft, &err), 0) << err;
  EXPECT_EQ(sortedlines(out), sortedlines(mft));
  // The index file is opened again at the next start, and follows its volume's serial when
  // the volume comes back under another letter (this one has no journal to follow).
  const auto all = v.paths(false);
  EXPECT_EQ(v.stop(), 0);
  ASSERT_TRUE(v.engine.start({{"E:", v.image}}, indexsettings(v.index), &why)) << why;
  EXPECT_EQ(nvfind(v.engine, {"-q", "--index", "E:"}, &out, &err), 0) << err;
  std::vector<std::string> moved = all;
  for (auto& p : moved) p[0] = 'E';
  std::sort(moved.begin(), moved.end());
  EXPECT_EQ(sortedlines(out), moved);
}

// One search asked of the volume and of its index.
struct searchcase {
  std::vector<std::string> args;
  bool found;  // the volume has matches (else both sides must find nothing)
};

// The index gives the paths the MFT search gives, with the same exit status.
void answersalike(const running::engine& engine, const std::vector<searchcase>& cases) {
  for (const auto& c : cases) {
    const std::string shown = testing::PrintToString(c.args);
    std::vector<std::string> plain = c.args, indexed = c.args;
    plain.insert(plain.begin(), "-q");
    indexed.insert(indexed.begin(), {"-q", "--index"});
    std::string mft, idx, err;
    int mftcode = nvfind(engine, plain, &mft, &err);
    EXPECT_EQ(mftcode, c.found ? 0 : 1) << shown << err;
    EXPECT_EQ(nvfind(engine, indexed, &idx, &err), mftcode) << shown << err;
    EXPECT_EQ(sortedlines(idx), sortedlines(mft)) << shown;
  }
}

// Starts a service on drives with the index folder and builds every drive's index.
bool startindexed(running::engine& engine, const std::map<std::string, std::string>& drives,
                  const fs::path& folder, std::string& why) {
  if (!engine.start(drives, indexsettings(folder), &why)) return false;
  for (const auto& [drive, image] : drives) {
    std::string out, err;
    if (nvfind(engine, {"-q", "--build-index", drive}, &out, &err) != 0) {
      why = "--build-index " + drive + ": " + err;
      return false;
    }
    indexfile f;
    if (!readindex(folder / (serialof(image) + ".db"), f, why)) return false;
    if (!f.complete || f.rows.size() < 10) {
      why = "the index of " + drive + " is not whole";
      return false;
    }
  }
  return true;
}

// The index answers a name search as the volume does: the same paths for every pattern kind,
// case difference, quote, bracket and non-ASCII name, on the sample, on the fixture (Unicode
// names) and on a journal image given names that SQL quoting and SQL patterns would take apart.
TEST_F(indexe2e, AnswersAsTheVolumeForEveryPatternKind) {
  const std::vector<std::string> oddnames = {
      "op mkdir \"odd names\"",
      "op create \"odd names/it's here.txt\"",
      "op create \"odd names/say \\\"hi\\\".txt\"",
      "op create \"odd names/100% _done_.txt\"",
      "op create \"odd names/100x done.txt\"",
      "op create \"odd names/set [a] x.txt\"",
      "op create \"odd names/set a x.txt\"",
      "op create \"odd names/Ärger über Öl.txt\"",
      "op create \"odd names/Ωmega 😀.txt\"",
  };
  tempdir dir;
  std::string why;
  indexedvolume journal;
  ASSERT_TRUE(journal.make("journal", oddnames, why)) << why;
  const std::string sample = fixtures::image("sample", &why),
                    fixture = fixtures::image("fixture", &why);
  ASSERT_FALSE(sample.empty() || fixture.empty()) << why;
  running::engine engine;
  ASSERT_TRUE(
      startindexed(engine, {{"C:", sample}, {"D:", fixture}, {"E:", journal.image}}, dir.path, why))
      << why;
  answersalike(engine, {
                           // every name, with entry, size and time
                           {{"-l", "C:"}, true},
                           {{"-l", "D:"}, true},
                           {{"-l", "E:"}, true},
                           // literal, in either case
                           {{"C:", "letter to"}, true},
                           {{"C:", "LETTER TO anna"}, true},
                           {{"C:", "no such name anywhere"}, false},
                           {{"D:", "summary"}, true},  // one name in three folders
                           {{"D:", "  two"}, true},
                           // wildcards, with terms split by ';'
                           {{"-g", "C:", "*.MD"}, true},
                           {{"-g", "C:", "chapter-?.md;*.bib"}, true},
                           {{"-g", "D:", "*.txt"}, true},
                           // regular expressions
                           {{"-r", "C:", "^invoice-104[0-3]\\.pdf$"}, true},
                           {{"-r", "C:", "(?i)^README"}, true},
                           {{"-r", "D:", "^(SHORT|UPPER)"}, true},
                           // non-ASCII names; the matcher folds the case of ASCII letters only
                           {{"D:", "café"}, true},
                           {{"D:", "CAFé"}, true},
                           {{"D:", "CAFÉ RÉSUMÉ"}, false},
                           {{"-g", "D:", "*ÅNGSTRÖM*"}, false},
                           {{"-g", "D:", "*Ångström*"}, true},
                           {{"-r", "D:", "^Ελληνικά\\.txt$"}, true},
                           {{"D:", "日本語"}, true},
                           {{"D:", "😀"}, true},
                           {{"-r", "D:", "𝄞 and Ω"}, true},
                           {{"E:", "ÄRGER über"}, true},
                           {{"E:", "ärger ÜBER"}, false},
                           {{"E:", "ΩMEGA"}, true},
                           {{"E:", "ωmega"}, false},
                           // quotes, and characters that SQL patterns give a meaning
                           {{"E:", "it's"}, true},
                           {{"E:", "'"}, true},
                           {{"E:", "\"hi\""}, true},
                           {{"-g", "E:", "*'*"}, true},
                           {{"-r", "E:", "\"hi\"\\.txt$"}, true},
                           {{"E:", "100%"}, true},
                           {{"E:", "%"}, true},
                           {{"E:", "_done_"}, true},
                           {{"E:", "[a]"}, true},
                           {{"-g", "E:", "set [a]*"}, true},
                           {{"E:", "*"}, false},
                       });
}

// A search of a folder through the index answers as the same search of the volume: only
// what lies under that folder, named in any case.
TEST_F(indexe2e, FolderSearchAnswersAsTheVolume) {
  tempdir dir;
  std::string why;
  const std::string fixture = fixtures::image("fixture", &why),
                    sample = fixtures::image("sample", &why);
  ASSERT_FALSE(fixture.empty() || sample.empty()) << why;
  running::engine engine;
  ASSERT_TRUE(startindexed(engine, {{"C:", fixture}, {"D:", sample}}, dir.path, why)) << why;
  answersalike(engine, {
                           {{"C:\\docs\\reports\\2023", "summary"}, true},
                           {{"C:\\NAMES", "long"}, true},
                           {{"-g", "C:\\data", "*.bin"}, true},
                           {{"-r", "C:\\docs", "^summary"}, true},
                           {{"C:\\no such folder", "summary"}, false},
                           {{"-l", "D:\\Users\\alice"}, true},
                           {{"-g", "D:\\Users", "*.pdf"}, true},
                       });
}

// A file is found by any of its names, as the MFT search finds it: its DOS short name, and
// each of its hard links' names (the MFT search reports the record once, by its first name).
TEST_F(indexe2e, ShortNamesAndHardLinksAnswerAsTheVolume) {
  tempdir dir;
  std::string why;
  const std::string fixture = fixtures::image("fixture", &why);
  ASSERT_FALSE(fixture.empty()) << why;
  running::engine engine;
  ASSERT_TRUE(startindexed(engine, {{"C:", fixture}}, dir.path, why)) << why;
  answersalike(engine, {
                           {{"C:", "longfi~1"}, true},
                           {{"-g", "C:", "afolde~1"}, true},
                           {{"C:", "third name"}, true},
                           {{"C:", "original"}, true},
                           {{"-r", "C:", "^link 0[5-9]"}, true},
                       });
}

// Creations, deletions, renames in place and moves written to the journal while the service
// runs reach the index, with the paths of renamed folders' contents following.
TEST_F(indexe2e, FollowsTheJournalWhileRunning) {
  indexedvolume v;
  std::string why, err;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  ASSERT_EQ(v.build(&err), 0) << err;
  ASSERT_EQ(v.paths(true), v.paths(false));
  ASSERT_TRUE(present(v.paths(true), "C:\\last.txt"));  // the expectations start out wrong

  ASSERT_TRUE(v.change(whilerunning, why)) << why;
  std::string first;
  EXPECT_TRUE(eventually([&] { return shows(v, afterrunning, &first, "C:\\photos"); })) << first;
  EXPECT_EQ(v.paths(true), v.paths(false));
  // a moved file is found by name under its new folder
  std::string out;
  EXPECT_EQ(v.nvfind({"-q", "--index", "C:", "report moved"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "C:\\archive\\report moved.txt\n");
}

// Folders from the build and folders the journal makes, renames, moves and deletes answer as
// the MFT search gives them: without a size (-1) for exactly the folders, the size of each file,
// also of a file that may take the record of a deleted folder; -l shows a folder's size as 0
// from both.
TEST_F(indexe2e, FoldersFromTheBuildAndTheJournalAnswerAsTheVolume) {
  indexedvolume v;
  std::string why, err;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  ASSERT_EQ(v.build(&err), 0) << err;
  EXPECT_EQ(v.sizes(true), v.sizes(false));
  EXPECT_TRUE(present(v.sizes(true), "C:\\docs -1"));

  ASSERT_TRUE(v.change(
      {"op mkdir \"made folder\"", "op mkdir \"made folder/inner\"",
       "op create \"made folder/inner/file.txt\"", "op write \"made folder/inner/file.txt\" 3000",
       "op rename photos \"made folder/photos moved\"", "op mkdir \"to go\""},
      why))
      << why;
  EXPECT_TRUE(eventually([&] { return present(v.sizes(true), "C:\\to go -1"); }));
  EXPECT_EQ(v.sizes(true), v.sizes(false));
  for (const char* line :
       {"C:\\made folder -1", "C:\\made folder\\inner -1", "C:\\made folder\\photos moved -1",
        "C:\\made folder\\inner\\file.txt 3000"})
    EXPECT_TRUE(present(v.sizes(true), line)) << line;

  ASSERT_TRUE(v.change({"op delete \"to go\"", "op create \"after the folder.txt\"",
                        "op write \"after the folder.txt\" 10"},
                       why))
      << why;
  EXPECT_TRUE(eventually([&] { return present(v.sizes(true), "C:\\after the folder.txt 10"); }));
  EXPECT_EQ(v.sizes(true), v.sizes(false));
  EXPECT_FALSE(present(v.sizes(true), "C:\\to go -1"));
  EXPECT_EQ(v.longlines(true), v.longlines(false));
}

// An index file written before folders were marked holds 0 for them, with a fingerprint of
// its volume or without one: it is still opened and searched, and its next start compares it
// with the volume, which marks its folders.
TEST_F(indexe2e, AnIndexFileWithoutFolderMarksIsMarkedAtItsNextStart) {
  for (const bool fingerprint : {true, false}) {
    SCOPED_TRACE(fingerprint ? "with a fingerprint" : "without a fingerprint");
    indexedvolume v;
    std::string why, err;
    ASSERT_TRUE(v.make(fingerprint ? "journal" : "fixture", {}, why)) << why;
    ASSERT_TRUE(v.start(why)) << why;
    ASSERT_EQ(v.build(&err), 0) << err;
    const std::vector<std::string> volume = v.sizes(false);
    ASSERT_EQ(v.stop(), 0);
    {
      sqlite3* c = nullptr;
      ASSERT_EQ(sqlite3_open(v.dbfile.c_str(), &c), SQLITE_OK);
      std::string sql = "UPDATE file SET size = 0 WHERE size = -1; PRAGMA user_version = 0;";
      if (!fingerprint) sql += "DROP TABLE fingerprint;";
      EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      EXPECT_GT(sqlite3_total_changes(c), 0) << "the build marked no folder";
      sqlite3_close(c);
    }
    ASSERT_TRUE(v.start(why)) << why;
    EXPECT_TRUE(eventually([&] { return v.sizes(true) == volume; }, 30s)) << v.engine.log();
    EXPECT_EQ(v.longlines(true), v.longlines(false));
    EXPECT_NE(v.engine.log().find("is refreshed: its rows do not mark folders yet"),
              std::string::npos)
        << v.engine.log();
    ASSERT_EQ(v.stop(), 0);
    // Marked now: the next start refreshes nothing.
    ASSERT_TRUE(v.start(why)) << why;
    EXPECT_EQ(occurrences(v.engine.log(), "refreshing the index"), 0u) << v.engine.log();
    EXPECT_EQ(v.sizes(true), volume);
  }
}

// The journal position is stored: what changes while the service is stopped reaches the index
// at the next start, read from where the last run left off, not from the journal's start.
TEST_F(indexe2e, ResumesFromTheStoredPositionAfterARestart) {
  indexedvolume v;
  std::string why, err;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  ASSERT_EQ(v.build(&err), 0) << err;
  const int64_t running = nextusn(v.image);
  ASSERT_TRUE(v.change(whilerunning, why)) << why;
  std::string first;
  ASSERT_TRUE(eventually([&] { return shows(v, afterrunning, &first, "C:\\photos"); })) << first;
  EXPECT_EQ(v.stop(), 0);
  indexfile f = v.read();
  EXPECT_TRUE(f.complete);
  const int64_t stopped = nextusn(v.image);
  EXPECT_GT(stopped, running);
  EXPECT_EQ(f.maxusn, stopped) << "the position stored is not past every record applied";
  ASSERT_TRUE(v.change(
      {
          "op create \"made while stopped.txt\"",
          "op delete \"docs/created while running.txt\"",
          "op rename \"new folder/inner.txt\" \"new folder/inner renamed.txt\"",
          "op rename \"archive/report moved.txt\" \"docs/report back.txt\"",
          "op rename \"photos renamed\" \"new folder/photos moved\"",
      },
      why))
      << why;
  const int64_t end = nextusn(v.image);
  ASSERT_TRUE(v.start(why)) << why;
  const std::vector<expectation> afterstop = {
      {"C:\\made while stopped.txt", true},
      {"C:\\docs\\created while running.txt", false},
      {"C:\\new folder\\inner.txt", false},
      {"C:\\new folder\\inner renamed.txt", true},
      {"C:\\archive\\report moved.txt", false},
      {"C:\\docs\\report back.txt", true},
      {"C:\\new folder\\photos moved\\café ünïcode 😀.jpg", true},
      {"C:\\after-hole renamed.txt", true},  // from before the stop, still there
      {"C:\\it's a 'quoted' \"name\".txt", true},
  };
  EXPECT_TRUE(eventually([&] { return shows(v, afterstop, &first, "C:\\photos"); })) << first;
  EXPECT_EQ(v.paths(true), v.paths(false));
  // The service says which records each journal read applied (a range of USNs): the new run
  // applied the ones written while it was stopped, and none that the last run or the build had
  // already taken in.
  const std::string log = v.engine.log();
  std::vector<int64_t> firsts;
  for (size_t at = log.find("syncindex: "); at != std::string::npos;
       at = log.find("syncindex: ", at + 1)) {
    const size_t usn = log.find(": usn ", at);
    if (usn != std::string::npos && usn < log.find('\n', at))
      firsts.push_back(std::stoll(log.substr(usn + 6), nullptr, 16));
  }
  ASSERT_FALSE(firsts.empty()) << log;
  for (int64_t first : firsts) EXPECT_GE(first, stopped) << "records applied again\n" << log;
  EXPECT_FALSE(has(log, "building")) << "rebuilt instead of resumed";
  EXPECT_EQ(v.stop(), 0);
  f = v.read();
  EXPECT_EQ(f.maxusn, end) << "the position stored is not past every record applied";
}

// A journal deleted and created again while the service was stopped has lost the records of
// what changed meanwhile: the index is rebuilt from the MFT at start, with a log line, and then
// follows the new journal.
TEST_F(indexe2e, RebuildsWhenTheJournalWasCreatedAgain) {
  indexedvolume v;
  std::string why, err;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  ASSERT_EQ(v.build(&err), 0) << err;
  EXPECT_EQ(v.stop(), 0);
  ASSERT_TRUE(v.change({"op create \"lost with the old journal.txt\"", "op delete last.txt"}, why))
      << why;
  std::string out;
  ASSERT_EQ(command::run({running::bindir() + "/mkjournal", v.image, "create", "--replace", "--id",
                          "0x01DA3C5A7B00FFFF"},
                         &out, "", &err),
            0)
      << err;
  ASSERT_TRUE(v.start(why)) << why;
  const std::vector<expectation> rebuilt = {
      {"C:\\lost with the old journal.txt", true},
      {"C:\\last.txt", false},
  };
  std::string first;
  EXPECT_TRUE(eventually([&] { return shows(v, rebuilt, &first); })) << first;
  EXPECT_EQ(v.paths(true), v.paths(false));
  EXPECT_TRUE(has(v.engine.log(), "rebuilding")) << v.engine.log();
  // and the new journal is followed
  ASSERT_TRUE(v.change({"op create \"in the new journal.txt\""}, why)) << why;
  EXPECT_TRUE(eventually([&] { return present(v.paths(true), "C:\\in the new journal.txt"); }));
}

// An index is answered from only once it is whole: while a build runs, an index search finds
// nothing or every name, never the part loaded so far, and a second build that returns at
// once (there is one already) is followed by the whole index too. The build is short, so it
// is started afresh a dozen times, each searched a little later after its file appears.
TEST_F(indexe2e, SearchDuringABuildNeverAnswersWithPart) {
  indexedvolume v;
  std::string why, err;
  ASSERT_TRUE(v.make("sample", {}, why)) << why;
  for (int attempt = 0; attempt < 12; ++attempt) {
    ASSERT_TRUE(v.start(why)) << why;
    const auto whole = v.paths(false);
    ASSERT_GT(whole.size(), 200u);
    pid_t builder = fork();
    if (builder == 0) _exit(v.build());
    ASSERT_GT(builder, 0);
    // from the moment the build has made its file
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !fs::exists(v.dbfile) && std::chrono::steady_clock::now() < until;) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (attempt % 6)));
    int status = 0;
    for (bool second = false; waitpid(builder, &status, WNOHANG) == 0; second = !second) {
      if (second) {
        EXPECT_EQ(v.build(&err), 0) << err;
        EXPECT_EQ(v.paths(true), whole) << "after a second build returned";
      } else {
        const auto answer = v.paths(true);
        EXPECT_TRUE(answer.empty() || answer == whole)
            << answer.size() << " of " << whole.size() << " paths while the index is built";
      }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(v.paths(true), whole);
    EXPECT_EQ(v.stop(), 0);
    fs::remove(v.dbfile);
  }
}

// Rounds of changes for the kill test: each makes, renames, moves and deletes files, so that
// applying it takes a while and a kill can land inside.
std::vector<std::string> round(int n) {
  std::vector<std::string> s;
  const std::string folder = "round " + std::to_string(n);
  s.push_back("op mkdir \"" + folder + "\"");
  for (int i = 0; i < 40; ++i) {
    const std::string file = folder + "/file " + std::to_string(i) + ".txt";
    s.push_back("op create \"" + file + "\"");
    if (i % 4 == 1) s.push_back("op rename \"" + file + "\" \"" + file + ".renamed\"");
    if (i % 4 == 2)
      s.push_back("op rename \"" + file + "\" \"docs/moved " + std::to_string(n) + "-" +
                  std::to_string(i) + ".txt\"");
    if (i % 4 == 3) s.push_back("op delete \"" + file + "\"");
  }
  return s;
}

// kill -9 during a build and during the application of journal records; after each restart
// the index answers as the volume does, and in the end it holds the rows of a run that was
// never interrupted (the times aside, which are each copy's own).
TEST_F(indexe2e, KilledMidBuildOrMidJournalEndsAsAnUninterruptedRun) {
  constexpr int rounds = 4;
  std::string why, err;
  // The run never interrupted.
  indexedvolume calm;
  ASSERT_TRUE(calm.make("journal", {}, why)) << why;
  ASSERT_TRUE(calm.start(why)) << why;
  ASSERT_EQ(calm.build(&err), 0) << err;
  for (int n = 0; n < rounds; ++n) {
    ASSERT_TRUE(calm.change(round(n), why)) << why;
    ASSERT_TRUE(eventually([&] { return calm.paths(true) == calm.paths(false); })) << n;
  }
  EXPECT_EQ(calm.stop(), 0);
  const indexfile wanted = calm.read();
  ASSERT_TRUE(wanted.complete);

  indexedvolume v;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  // Killed as soon as the build has created its file.
  pid_t builder = fork();
  if (builder == 0) {
    v.build();
    _exit(0);
  }
  ASSERT_GT(builder, 0);
  bool seen = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !seen && std::chrono::steady_clock::now() < until;)
    seen = fs::exists(v.dbfile);
  v.crash();
  waitpid(builder, nullptr, 0);
  ASSERT_TRUE(seen) << "the build made no index file";
  ASSERT_TRUE(v.start(why)) << why;
  // Whatever the kill left, the index never answers with part of the volume.
  const auto volume = v.paths(false);
  ASSERT_GT(volume.size(), 10u) << testing::PrintToString(volume);
  const auto answer = v.paths(true);
  EXPECT_TRUE(answer.empty() || answer == volume)
      << answer.size() << " of " << volume.size() << " paths after a kill mid-build";
  ASSERT_EQ(v.build(&err), 0) << err;
  EXPECT_EQ(v.paths(true), volume);

  // Each round of changes is killed at another moment: before the service has read them, as
  // soon as it applies them (it logs each record it applies, inside the transaction of its
  // buffer), and once they are all in the index.
  enum moment { unread, applying, applied };
  const moment moments[rounds] = {unread, applying, applied, applying};
  auto applies = [&] { return occurrences(v.engine.log(), "syncindex:"); };
  for (int n = 0; n < rounds; ++n) {
    // caught up after the last restart: the index answers as the volume does
    EXPECT_TRUE(eventually([&] { return v.paths(true) == v.paths(false); })) << n;
    const size_t before = applies();
    ASSERT_TRUE(v.change(round(n), why)) << why;
    if (moments[n] == applying) {
      EXPECT_TRUE(eventually([&] { return applies() > before; }, 10s, 0ms)) << n;
    } else if (moments[n] == applied) {
      EXPECT_TRUE(eventually([&] { return v.paths(true) == v.paths(false); })) << n;
    }
    v.crash();
    ASSERT_TRUE(v.start(why)) << why;
  }
  // Sizes and times too: the rows take them from the files' records.
  EXPECT_TRUE(eventually([&] { return v.longlines(true) == v.longlines(false); }));
  EXPECT_EQ(v.stop(), 0);
  const indexfile got = v.read();
  EXPECT_TRUE(got.complete);
  // The times are each copy's own (the volume's clock when a change was made on it): the rows
  // are compared without them.
  const auto timeless = [](const indexfile& f) {
    std::vector<std::tuple<int64_t, int64_t, int64_t, std::string>> rows;
    for (const auto& [reference, parent, time, size, name] : f.rows)
      rows.emplace_back(reference, parent, size, name);
    return rows;
  };
  EXPECT_EQ(timeless(got), timeless(wanted));
}

// A caller who could not read the volume itself may neither build its index nor search it;
// root may.
TEST_F(indexe2e, UnprivilegedCallerCannotBuildNorSearchTheIndex) {
  if (!canchangeuser()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  indexedvolume v;
  std::string why, out, err;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  EXPECT_EQ(v.nvfind({"--build-index", "C:"}, &out, &err, nobody()), 2);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(has(err, "access denied")) << err;
  EXPECT_FALSE(fs::exists(v.dbfile));
  EXPECT_EQ(v.nvfind({"-q", "--index", "C:"}, &out, &err), 1) << err;
  EXPECT_EQ(v.build(&err), 0) << err;
  EXPECT_TRUE(v.read().complete);
  // Nor may it read the volume's names through the index that root built.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-q", "C:", "report"}, {"-q", "--index", "C:", "report"}, {"-q", "--index", "C:"}}) {
    EXPECT_EQ(v.nvfind(args, &out, &err, nobody()), 2) << testing::PrintToString(args);
    EXPECT_EQ(out, "") << testing::PrintToString(args);
    EXPECT_TRUE(has(err, "access denied")) << testing::PrintToString(args) << err;
  }
}

}  // namespace

// Two drives whose volumes have one serial (copies of one image, each changed since): C: only
// root may read, D: anybody may. Whichever is built first, the other drive's build is refused
// and its index search never answers with the first one's names.
TEST_F(indexe2e, ADriveNeverAnswersWithTheIndexOfAnotherOfTheSameSerial) {
  if (!canchangeuser()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  const std::string refused = "keeps no usable index";
  for (const bool rootfirst : {true, false}) {
    SCOPED_TRACE(rootfirst ? "root builds C: first" : "nobody builds D: first");
    tempdir dir;
    ASSERT_FALSE(dir.path.empty());
    // Others may pass through the folder to D:'s image, not list it or read C:'s.
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::others_exec);
    std::string why, out, err;
    const std::string source = fixtures::image("journal", &why);
    ASSERT_FALSE(source.empty()) << why;
    const std::string a = (dir.path / "a.ntfs").string(), b = (dir.path / "b.ntfs").string();
    fs::copy_file(source, a);
    fs::copy_file(source, b);
    fs::permissions(a, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::permissions(b, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                    fs::perm_options::replace);
    ASSERT_TRUE(changevolume(a, {"op create secret.txt"}, why)) << why;
    ASSERT_TRUE(changevolume(b, {"op create intruder.txt"}, why)) << why;
    ASSERT_EQ(serialof(a), serialof(b));
    running::engine engine;
    ASSERT_TRUE(engine.start({{"C:", a}, {"D:", b}}, indexsettings(dir.path / "index"), &why))
        << why;
    const auto run = [&](const std::vector<std::string>& args, bool asnobody) {
      return nvfind(engine, args, &out, &err, asnobody ? nobody() : std::vector<std::string>{});
    };
    if (rootfirst) {
      ASSERT_EQ(run({"-q", "--build-index", "C:"}, false), 0) << err;
      EXPECT_EQ(run({"-q", "-i", "D:"}, true), 2) << out;
      EXPECT_FALSE(has(out, "secret")) << out;
      EXPECT_EQ(run({"-q", "--build-index", "D:"}, true), 2);
      EXPECT_TRUE(has(err, refused)) << err;
      EXPECT_EQ(run({"-q", "-i", "D:", "secret"}, true), 2) << out;
      EXPECT_EQ(run({"-q", "-i", "C:", "secret"}, false), 0) << err;
      EXPECT_EQ(out, "C:\\secret.txt\n");
    } else {
      ASSERT_EQ(run({"-q", "--build-index", "D:"}, true), 0) << err;
      EXPECT_EQ(run({"-q", "--build-index", "C:"}, false), 2);
      EXPECT_TRUE(has(err, refused)) << err;
      EXPECT_EQ(run({"-q", "-i", "C:"}, false), 2) << out;
      EXPECT_FALSE(has(out, "intruder")) << out;
      EXPECT_EQ(run({"-q", "-i", "D:", "intruder"}, true), 0) << err;
      EXPECT_EQ(out, "D:\\intruder.txt\n");
      // The same after a restart, when the file is opened for whichever drive comes first.
      EXPECT_EQ(engine.stop(), 0);
      ASSERT_TRUE(engine.start({{"C:", a}, {"D:", b}}, indexsettings(dir.path / "index"), &why))
          << why;
      EXPECT_EQ(run({"-q", "-i", "C:"}, false), 2) << out;
      EXPECT_FALSE(has(out, "intruder")) << out;
      EXPECT_EQ(run({"-q", "-i", "D:", "intruder"}, true), 0) << err;
      EXPECT_EQ(out, "D:\\intruder.txt\n");
      EXPECT_TRUE(has(engine.log(), "is not its own")) << engine.log();
    }
    EXPECT_TRUE(has(engine.log(), "a volume with the same serial")) << engine.log();
    EXPECT_EQ(engine.stop(), 0);
  }
}

// The peak resident memory of a process, in KiB; -1 when it cannot be read.
long peakkib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Journal records that name MFT records far beyond the volume's $MFT (a crafted journal, the
// numbers doubling up to near 2^32) are skipped with a log line: the index shows none of them,
// its memory does not grow with them, and the journal is followed on past them.
TEST_F(indexe2e, JournalRecordsBeyondTheMftAreSkipped) {
  indexedvolume v;
  std::string why, err;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  ASSERT_EQ(v.build(&err), 0) << err;
  const long before = peakkib(v.engine.pid());
  ASSERT_GT(before, 0);
  std::vector<std::string> script;
  for (uint64_t record = uint64_t{1} << 20; record <= (uint64_t{1} << 22); record *= 2)
    script.push_back("create 5-5 " + std::to_string(record) + "-1 beyond-" +
                     std::to_string(record));
  script.push_back("create 5-5 4294189056-1 beyond-last");
  script.push_back("op create after.txt");
  ASSERT_TRUE(v.change(script, why)) << why;
  ASSERT_TRUE(eventually([&] { return present(v.paths(true), "C:\\after.txt"); }));
  const auto paths = v.paths(true);
  EXPECT_FALSE(std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
    return has(p, "beyond");
  })) << testing::PrintToString(paths);
  EXPECT_EQ(paths, v.paths(false));
  EXPECT_TRUE(has(v.engine.log(), "beyond the")) << v.engine.log();
  // A row for each number up to 2^22 would take about 100 MiB.
  EXPECT_LT(peakkib(v.engine.pid()) - before, 32 * 1024);
  EXPECT_EQ(v.stop(), 0);
  EXPECT_EQ(v.read().maxusn, nextusn(v.image)) << "the position moved past the records";
}

// A service that keeps no usable index says so to a build, which fails: no location set, a
// relative one, or a folder others may change.
TEST_F(indexe2e, BuildFailsWithTheReasonWhenTheServiceKeepsNoUsableIndex) {
  tempdir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string why, out, err;
  const std::string image = fixtures::image("journal", &why);
  ASSERT_FALSE(image.empty()) << why;
  fs::create_directories(dir.path / "open");
  fs::permissions(dir.path / "open", fs::perms::all, fs::perm_options::replace);
  for (const std::string& settings :
       {std::string(), std::string("\"IndexLocation\"=\"index\"\n"),
        "\"IndexLocation\"=\"" + (dir.path / "open" / "index").string() + "\"\n"}) {
    SCOPED_TRACE(settings);
    running::engine engine;
    ASSERT_TRUE(engine.start({{"C:", image}}, settings, &why)) << why;
    EXPECT_EQ(nvfind(engine, {"--build-index", "C:"}, &out, &err), 2) << out;
    EXPECT_TRUE(has(err, "keeps no usable index of C:")) << err;
    EXPECT_EQ(engine.stop(), 0);
  }
}

// A build on a full disk says so, and leaves no index: whether the file could not even be made
// or its rows did not fit.
TEST_F(indexe2e, ABuildOnAFullDiskSaysSoAndLeavesNoIndex) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  indexedvolume v;
  std::string why, out, err;
  ASSERT_TRUE(v.make("sample", {}, why)) << why;
  fs::permissions(v.index, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_EQ(mount("tmpfs", v.index.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0)
      << strerror(errno);
  struct unmount {
    const fs::path& at;
    ~unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmounted{v.index};
  ASSERT_TRUE(v.start(why)) << why;
  for (uint64_t spare : {0u, 48u * 1024}) {
    SCOPED_TRACE(spare);
    ASSERT_TRUE(fixtures::fill((v.index / "ballast").string(), spare, &why)) << why;
    EXPECT_EQ(v.nvfind({"-q", "--build-index", "C:"}, &out, &err), 2) << out;
    EXPECT_TRUE(has(err, "nvfind: the service could not build the index of C:: ")) << err;
    EXPECT_TRUE(has(err, "database or disk is full")) << err;
    EXPECT_EQ(std::distance(fs::directory_iterator(v.index), fs::directory_iterator()), 1)
        << "only the ballast: no index was left";
    EXPECT_EQ(v.nvfind({"-q", "--index", "C:"}, &out, &err), 1) << out << err;
  }
  fs::remove(v.index / "ballast");
  EXPECT_EQ(v.build(&err), 0) << err;
  EXPECT_EQ(v.paths(true), v.paths(false));
  EXPECT_EQ(v.stop(), 0);
}

// The lines of one side that the other lacks, for a failure message.
std::string difference(const std::vector<std::string>& index, const std::vector<std::string>& mft) {
  std::vector<std::string> only;
  std::set_difference(index.begin(), index.end(), mft.begin(), mft.end(), std::back_inserter(only));
  std::string out = "index only:\n";
  for (const auto& l : only) out += "  " + l + "\n";
  only.clear();
  std::set_difference(mft.begin(), mft.end(), index.begin(), index.end(), std::back_inserter(only));
  out += "MFT only:\n";
  for (const auto& l : only) out += "  " + l + "\n";
  return out;
}

// Random creations, writes of every size, renames, moves between folders, folder renames and
// deletions, as a script of mkjournal operations under folder "churn": the same for a seed.
class churn {
 public:
  explicit churn(unsigned seed) : random_(seed) {}
  std::vector<std::string> next(int count) {
    std::vector<std::string> s;
    if (folders_.empty()) {
      folders_.push_back("churn");
      s.push_back("op mkdir churn");
    }
    for (int i = 0; i < count; ++i) {
      const int pick = int(random_() % 100);
      if (files_.empty() || pick < 25) {
        const std::string file = anyfolder() + "/file " + std::to_string(made_++) + ".txt";
        s.push_back("op create \"" + file + "\"");
        files_.push_back(file);
      } else if (pick < 60) {
        s.push_back("op write \"" + anyfile() + "\" " + std::to_string(1 + random_() % 70000));
      } else if (pick < 75) {
        std::string& file = files_[random_() % files_.size()];
        const std::string to = anyfolder() + "/renamed " + std::to_string(made_++) + ".txt";
        s.push_back("op rename \"" + file + "\" \"" + to + "\"");
        file = to;
      } else if (pick < 87) {
        const size_t at = random_() % files_.size();
        s.push_back("op delete \"" + files_[at] + "\"");
        files_.erase(files_.begin() + long(at));
      } else if (pick < 95 || folders_.size() < 3) {
        const std::string folder = anyfolder() + "/folder " + std::to_string(made_++);
        s.push_back("op mkdir \"" + folder + "\"");
        folders_.push_back(folder);
      } else {
        // A folder other than churn renamed: every path below it changes.
        std::string& folder = folders_[1 + random_() % (folders_.size() - 1)];
        const std::string to = folder + " renamed";
        s.push_back("op rename \"" + folder + "\" \"" + to + "\"");
        const std::string from = folder + "/";
        for (std::string& f : files_)
          if (f.rfind(from, 0) == 0) f = to + "/" + f.substr(from.size());
        for (std::string& f : folders_)
          if (f.rfind(from, 0) == 0) f = to + "/" + f.substr(from.size());
        folder = to;
      }
    }
    return s;
  }

 private:
  std::string anyfolder() { return folders_[random_() % folders_.size()]; }
  std::string anyfile() { return files_[random_() % files_.size()]; }
  std::mt19937 random_;
  std::vector<std::string> files_, folders_;
  int made_ = 0;
};

// After hundreds of random changes read from the journal, live and across a restart, the
// index lists every file with the record, size, time and path the MFT search gives, and the
// same folders.
TEST_F(indexe2e, RandomChangesLeaveEveryRowAsTheMftSearchGivesIt) {
  indexedvolume v;
  std::string why, err;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  ASSERT_EQ(v.build(&err), 0) << err;
  ASSERT_EQ(v.longlines(true), v.longlines(false));
  churn changes(24);
  std::vector<std::string> index, mft;
  const auto alike = [&] {
    index = v.longlines(true);
    mft = v.longlines(false);
    for (const std::string& l : v.sizes(true)) index.push_back("folders: " + l);
    for (const std::string& l : v.sizes(false)) mft.push_back("folders: " + l);
    return index == mft;
  };
  for (int batch = 0; batch < 4; ++batch) {
    ASSERT_TRUE(v.change(changes.next(100), why)) << why;
    ASSERT_TRUE(eventually(alike)) << "after batch " << batch << "\n" << difference(index, mft);
  }
  EXPECT_GT(std::count_if(mft.begin(), mft.end(),
                          [](const std::string& l) {
                            return l.rfind("folders: ", 0) != 0 && has(l, "C:\\churn\\") &&
                                   l.find("\t0\t") == std::string::npos;
                          }),
            20)
      << "the changes wrote too few files to show anything";
  EXPECT_EQ(v.stop(), 0);
  ASSERT_TRUE(v.change(changes.next(100), why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  EXPECT_TRUE(eventually(alike)) << "after a restart\n" << difference(index, mft);
}

// A record that creates and deletes a file (a temporary file made and removed in one open)
// leaves no row; a creation that carries a rename of a record the index holds gives it the new
// name.
TEST_F(indexe2e, ACreationAppliesWithTheDeletionOrRenameItCarries) {
  indexedvolume v;
  std::string why, err, out;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  ASSERT_EQ(v.build(&err), 0) << err;
  ASSERT_EQ(v.nvfind({"-q", "-l", "C:", "last.txt"}, &out, &err), 0) << err;
  const std::string last = out.substr(0, out.find('\t'));
  // A record number that holds no file the index lists (within the $MFT, so that the record
  // reaches the index).
  std::set<int64_t> listed;
  for (const std::string& line : v.longlines(false)) listed.insert(std::stoll(line));
  int64_t free = 24;
  while (listed.count(free)) ++free;
  ASSERT_TRUE(v.change(
      {"0x80000300 5 " + std::to_string(free) + "-1 ghost-temp.tmp",
       "0x80002100 5 " + last + " \"last, renamed as created.txt\"", "op create after.txt"},
      why))
      << why;
  ASSERT_TRUE(eventually([&] { return present(v.paths(true), "C:\\after.txt"); }));
  const auto paths = v.paths(true);
  EXPECT_FALSE(has(testing::PrintToString(paths), "ghost-temp.tmp"));
  EXPECT_FALSE(present(paths, "C:\\last.txt"));
  EXPECT_TRUE(present(paths, "C:\\last, renamed as created.txt"));
  EXPECT_EQ(v.nvfind({"-q", "--index", "C:", "ghost-temp"}, &out, &err), 1) << out;
}

// A build over a $MFT that cannot be read whole (the image cut short) fails with the reason
// and leaves no index: a later build tries again rather than take the part for the whole, and
// an index search finds nothing.
TEST_F(indexe2e, ABuildOverAMftReadInPartFailsAndLeavesNoIndex) {
  tempdir dir;
  ASSERT_FALSE(dir.path.empty());
  std::string why, out, err;
  const std::string cut = fixtures::truncated("sample", 200 * 1024, &why);
  ASSERT_FALSE(cut.empty()) << why;
  const fs::path index = dir.path / "index";
  running::engine engine;
  ASSERT_TRUE(engine.start({{"T:", cut}}, indexsettings(index), &why)) << why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(nvfind(engine, {"-q", "--build-index", "T:"}, &out, &err), 2) << out;
    EXPECT_EQ(err,
              "nvfind: cannot read all of T:, so no index was built (a broken volume or a read "
              "error; the service's log says more)\n");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::is_empty(index)) << "an index was left";
  }
  EXPECT_EQ(nvfind(engine, {"-q", "--index", "T:"}, &out, &err), 1) << out << err;
  EXPECT_TRUE(has(engine.log(), "no index is built")) << engine.log();
  EXPECT_EQ(engine.stop(), 0);
}

// A change that the journal records is applied from the journal: the volume's fingerprint
// differs from the one stored, but the journal has records since, so nothing is read again,
// then or after a restart.
TEST_F(indexe2e, AChangeTheJournalRecordsNeedsNoRefresh) {
  indexedvolume v;
  std::string why, out, err;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  ASSERT_EQ(v.build(&err), 0) << err;
  ASSERT_TRUE(v.change({"op create \"journalled.txt\"", "op write \"journalled.txt\" 70000"}, why))
      << why;
  EXPECT_TRUE(eventually([&] { return present(v.paths(true), "C:\\journalled.txt"); }));
  ASSERT_EQ(v.nvfind({"--sync-drives"}, &out, &err), 0) << err;
  EXPECT_EQ(occurrences(v.engine.log(), "compared with their volumes, 0 to refresh"), 1u)
      << v.engine.log();
  ASSERT_EQ(v.stop(), 0);
  ASSERT_TRUE(v.start(why)) << why;
  EXPECT_EQ(occurrences(v.engine.log(), "compared with their volumes, 0 to refresh"), 1u)
      << v.engine.log();
  EXPECT_EQ(occurrences(v.engine.log(), "refreshing the index"), 0u) << v.engine.log();
  EXPECT_EQ(v.longlines(true), v.longlines(false));
}

// A refresh over a $MFT that can no longer be read whole (the image cut short since the
// build) fails as a build does: the index goes rather than pass the part read for the whole.
TEST_F(indexe2e, ARefreshOverAMftReadInPartFailsAndRemovesTheIndex) {
  indexedvolume v;
  std::string why, out, err;
  ASSERT_TRUE(v.make("sample", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  // a refresh of a drive without an index builds one
  ASSERT_EQ(v.nvfind({"--build-index", "--refresh", "C:"}, &out, &err), 0) << err;
  EXPECT_EQ(out.rfind("index of C: built: ", 0), 0u) << out;
  ASSERT_TRUE(fs::exists(v.dbfile));
  fs::resize_file(v.image, 200 * 1024);
  EXPECT_EQ(v.nvfind({"-q", "--build-index", "--refresh", "C:"}, &out, &err), 2) << out;
  EXPECT_EQ(err,
            "nvfind: cannot read all of C:, so its index was removed (a broken volume or a read "
            "error; the service's log says more)\n");
  EXPECT_FALSE(fs::exists(v.dbfile));
  EXPECT_EQ(v.nvfind({"-q", "--index", "C:"}, &out, &err), 1) << out << err;
  EXPECT_TRUE(has(v.engine.log(), "did not read the whole volume")) << v.engine.log();
}

// The drive's index state is shown by --check -l; a journal that can no longer be followed
// while the service runs (here created again) leaves the index stale, shown by --check -l
// and --drives -l, until --sync-drives has it built again from the MFT.
TEST_F(indexe2e, AnIndexThatStopsFollowingIsShownStaleAndRebuiltBySync) {
  indexedvolume v;
  std::string why, err, out;
  ASSERT_TRUE(v.make("journal", {}, why)) << why;
  ASSERT_TRUE(v.start(why)) << why;
  const auto check = [&] {
    out.clear();
    EXPECT_EQ(v.nvfind({"--check", "C:", "-l"}, &out, &err), 0) << err;
    return out;
  };
  EXPECT_TRUE(has(check(), "\nindex: none\n")) << out;
  ASSERT_EQ(v.build(&err), 0) << err;
  EXPECT_TRUE(has(check(), "\nindex: current, following the change journal\n")) << out;

  ASSERT_EQ(command::run({running::bindir() + "/mkjournal", v.image, "create", "--replace", "--id",
                          "0x01DA3C5A7B00FFFF"},
                         &out, "", &err),
            0)
      << err;
  ASSERT_TRUE(v.change({"op create \"in the new journal.txt\""}, why)) << why;
  EXPECT_TRUE(eventually([&] { return has(check(), "\nindex: stale: "); })) << out;
  EXPECT_EQ(v.nvfind({"--drives", "-l"}, &out, &err), 0) << err;
  EXPECT_TRUE(has(out, "\tits index is stale: its change journal can no longer be followed"))
      << out;
  EXPECT_TRUE(has(v.engine.log(), "can no longer be followed")) << v.engine.log();

  // The build runs in the background: the synchronization does not wait for it.
  EXPECT_EQ(v.nvfind({"--sync-drives"}, &out, &err), 0) << err;
  EXPECT_TRUE(eventually([&] {
    return has(check(), "\nindex: current, following the change journal\n");
  })) << out;
  EXPECT_EQ(v.paths(true), v.paths(false));
  EXPECT_TRUE(present(v.paths(true), "C:\\in the new journal.txt"));
  // and the new journal is followed
  ASSERT_TRUE(v.change({"op create \"after the rebuild.txt\""}, why)) << why;
  EXPECT_TRUE(eventually([&] { return present(v.paths(true), "C:\\after the rebuild.txt"); }));
}

// With "IndexAutoBuild" a drive without an index gets one built after start, in the
// background: the service serves at once, says the index is being built, and answers an index
// search from the MFT meanwhile (with a log line), then from the index once it is whole. The
// volume is large enough (400,000 records) that the build outlasts the calls made right after
// start; the log line of the search shows it came while the build ran. So is an index rebuilt
// at start.
TEST_F(indexe2e, ADriveWithoutAnIndexIsServedWhileItsIndexIsBuiltInTheBackground) {
  const std::string mkmft = running::bindir() + "/mkmft";
  if (access(mkmft.c_str(), X_OK) != 0) GTEST_SKIP() << "no mkmft in NV_BIN";
  tempdir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path index = dir.path / "index";
  const std::string image = (dir.path / "big.ntfs").string();
  ASSERT_EQ(command::run({mkmft, image, "400000", "--per", "200", "--fanout", "8"}, nullptr), 0);
  const std::string settings =
      "\"IndexLocation\"=\"" + index.string() + "\"\n\"IndexAutoBuild\"=dword:00000001\n";
  const fs::path dbfile = index / (serialof(image) + ".db");
  running::engine engine;
  std::string why;
  // A stop while the build runs ends it: the service stops at once and leaves no part of an
  // index, which the next start builds again.
  ASSERT_TRUE(engine.start({{"C:", image}}, settings, &why)) << why;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(engine.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_FALSE(fs::exists(dbfile));

  ASSERT_TRUE(engine.start({{"C:", image}}, settings, &why)) << why;
  std::string out, err, drives;
  ASSERT_EQ(nvfind(engine, {"--check", "C:", "-l"}, &out, &err), 0) << err;
  EXPECT_TRUE(has(out, "\nindex: being built\n")) << out;
  // The files of one leaf folder, found by part of their names.
  std::string fromindex, frommft;
  EXPECT_EQ(nvfind(engine, {"--index", "-q", "-l", "C:", "f0012345"}, &fromindex, &err), 0) << err;
  ASSERT_EQ(nvfind(engine, {"--drives", "-l"}, &drives, &err), 0) << err;
  EXPECT_TRUE(has(drives, "\tits index is being built\n")) << drives;
  EXPECT_TRUE(has(engine.log(), "the index of C: is being built: answered from the MFT"))
      << engine.log();
  EXPECT_EQ(nvfind(engine, {"-q", "-l", "C:", "f0012345"}, &frommft, &err), 0) << err;
  EXPECT_EQ(sortedlines(fromindex), sortedlines(frommft));
  EXPECT_EQ(sortedlines(frommft).size(), 10u) << frommft;

  const auto current = [&] {
    std::string check;
    return nvfind(engine, {"--check", "C:", "-l"}, &check) == 0 &&
           (has(check, "\nindex: current") || has(check, "\nindex: as of its build"));
  };
  ASSERT_TRUE(eventually(current, 60s, 200ms)) << engine.log();
  EXPECT_TRUE(has(engine.log(), "the background build of C: ended: complete")) << engine.log();
  const size_t fallbacks = occurrences(engine.log(), "answered from the MFT");
  EXPECT_EQ(nvfind(engine, {"--index", "-q", "-l", "C:", "f0012345"}, &fromindex, &err), 0) << err;
  EXPECT_EQ(sortedlines(fromindex), sortedlines(frommft));
  EXPECT_EQ(occurrences(engine.log(), "answered from the MFT"), fallbacks)
      << "the whole index answers itself";
  EXPECT_EQ(engine.stop(), 0);
  EXPECT_TRUE(fs::exists(dbfile));

  // An index that must be built again at start (here its image moved: the file names a source
  // the drive map no longer holds) is built in the background as well, "IndexAutoBuild" or not.
  const std::string moved = (dir.path / "moved.ntfs").string();
  fs::rename(image, moved);
  ASSERT_TRUE(engine.start({{"C:", moved}}, "\"IndexLocation\"=\"" + index.string() + "\"\n", &why))
      << why;
  ASSERT_EQ(nvfind(engine, {"--check", "C:", "-l"}, &out, &err), 0) << err;
  EXPECT_TRUE(has(out, "\nindex: being built\n")) << out;
  EXPECT_TRUE(has(engine.log(), "rebuilding the index of C:")) << engine.log();
  ASSERT_TRUE(eventually(current, 60s, 200ms)) << engine.log();
  EXPECT_EQ(engine.stop(), 0);
}

namespace {

// The index of a volume that Linux writes to: changed through a real ntfs-3g mount, which
// writes no change journal records, the index is made to match the volume again by
// difference, at the service's start, on --sync-drives, on its timer and on --build-index
// --refresh. The index file shows which rows were written.
// How two sets of rows differ, as a refresh counts it.
struct counts {
  size_t added = 0, changed = 0, removed = 0;
  bool operator==(const counts&) const = default;
};

// The rows of an index file by reference: parent, time, size and name.
using rowmap = std::map<int64_t, std::tuple<int64_t, int64_t, int64_t, std::string>>;

rowmap rowsof(const fs::path& db) {
  indexfile f;
  std::string why;
  EXPECT_TRUE(readindex(db, f, why)) << why;
  rowmap rows;
  for (const auto& [reference, parent, time, size, name] : f.rows)
    rows[reference] = {parent, time, size, name};
  return rows;
}

counts compare(const rowmap& before, const rowmap& after) {
  counts c;
  for (const auto& [reference, row] : after) {
    auto it = before.find(reference);
    if (it == before.end())
      ++c.added;
    else if (it->second != row)
      ++c.changed;
  }
  for (const auto& [reference, row] : before) c.removed += after.count(reference) == 0;
  return c;
}

std::ostream& operator<<(std::ostream& o, const counts& c) {
  return o << c.added << " added, " << c.changed << " changed, " << c.removed << " removed";
}

// The figures of the last refresh line of a log.
struct refreshline {
  counts rows;
  long long written = -1;
  size_t read = 0;
};

bool lastrefresh(const std::string& log, refreshline& out) {
  static const std::regex line(
      "refreshed the index of C:: ([0-9]+) files read, ([0-9]+) added, ([0-9]+) changed, "
      "([0-9]+) removed, [0-9]+ with other names; ([0-9]+) rows written");
  bool found = false;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    out.read = std::stoul(m[1]);
    out.rows = {std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4])};
    out.written = std::stoll(m[5]);
    found = true;
  }
  return found;
}

// A copy of a committed image served as C:, with an index folder, changed through ntfs-3g.
class linuxvolume : public indexedvolume {
 public:
  ~linuxvolume() {
    if (mounted_) unmount();
  }
  bool make(const std::string& name, std::string& why) {
    if (!indexedvolume::make(name, {}, why)) return false;
    mnt_ = index.parent_path() / "mnt";
    fs::create_directories(mnt_);
    return true;
  }
  // interval: "IndexRefreshInterval" in seconds.
  bool start(uint32_t interval, std::string& why) {
    char line[64];
    std::snprintf(line, sizeof line, "\"IndexRefreshInterval\"=dword:%08x\n", interval);
    return engine.start({{"C:", image}}, indexsettings(index) + line, &why);
  }
  // Mounts the image with ntfs-3g, runs edit on the mounted tree, and unmounts it (which
  // writes everything back to the image).
  bool change(const std::function<void(const fs::path&)>& edit, std::string& why) {
    std::string err;
    if (command::run({"ntfs-3g", image, mnt_.string()}, nullptr, "", &err) != 0) {
      why = "ntfs-3g: " + err;
      return false;
    }
    mounted_ = true;
    edit(mnt_);
    return unmount(&why);
  }
  // Whether the index answers as the volume does, record, size, time and path, and tells the
  // same folders.
  bool matches() const {
    return longlines(true) == longlines(false) && sizes(true) == sizes(false);
  }

 private:
  bool unmount(std::string* why = nullptr) {
    std::string err;
    const bool done = command::run({"umount", mnt_.string()}, nullptr, "", &err) == 0;
    if (done) mounted_ = false;
    if (!done && why) *why = "umount: " + err;
    return done;
  }

  fs::path mnt_;
  bool mounted_ = false;
};

void write(const fs::path& file, size_t bytes, char fill) {
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f << std::string(bytes, fill);
}

// Every kind of change a user makes, each round with names of its own.
void everykind(const fs::path& root, const std::string& round) {
  for (const auto& e : fs::directory_iterator(root))  // an earlier round's folder deleted
    if (e.path().filename().string().rfind("made ", 0) == 0 && fs::exists(e.path() / "emptied")) {
      fs::remove(e.path() / "emptied");
      break;
    }
  fs::create_directories(root / ("made " + round) / "emptied");
  write(root / ("made " + round) / "new.txt", 3000, 'n');
  write(root / ("made " + round) / "empty", 0, 'e');
  write(root / "readme.txt", 9000 + round.size(), 'w');  // written
  for (const auto& e : fs::directory_iterator(root))     // a folder renamed: its files' paths too
    if (e.path().filename().string().rfind("docs", 0) == 0) {
      fs::rename(e.path(), root / ("docs " + round));
      break;
    }
  fs::path moved = root / ("made " + round) / "moved";
  fs::create_directories(moved);
  for (const auto& e : fs::directory_iterator(root / "names")) {
    fs::rename(e.path(), moved / e.path().filename());  // moved between folders
    break;
  }
  for (const auto& e : fs::directory_iterator(root / "data")) {
    if (e.is_regular_file()) {
      fs::remove(e.path());
      break;
    }
  }
}

class refreshe2e : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (running::bindir().empty()) NV_MISSING() << "NV_BIN is not set";
    if (geteuid() != 0) NV_MISSING() << "needs root to mount with ntfs-3g";
    if (!command::exists("ntfs-3g")) NV_MISSING() << "ntfs-3g is not installed";
    if (!command::exists("zstd")) NV_MISSING() << "zstd is not installed";
    if (access("/dev/fuse", R_OK | W_OK) != 0) NV_MISSING() << "/dev/fuse cannot be opened";
  }
};

// At start, on --sync-drives, on the timer and on request, each after changes made through an
// ntfs-3g mount: the index answers as the volume does, only the rows that differ are written,
// and a volume that did not change is not read again.
TEST_P(refreshe2e, IndexFollowsChangesMadeThroughNtfs3g) {
  linuxvolume v;
  std::string why;
  ASSERT_TRUE(v.make(GetParam() == "journal" ? "journal" : "fixture", why)) << why;
  // The journal image's tree differs: give it the folders the changes use.
  ASSERT_TRUE(v.change(
      [](const fs::path& root) {
        for (const char* folder : {"docs", "names", "data"}) {
          fs::create_directories(root / folder);
          for (int i = 0; i < 5; ++i)
            write(root / folder / ("file " + std::to_string(i) + ".txt"), 100 + 1000 * i, 'f');
        }
        write(root / "readme.txt", 10, 'r');
      },
      why))
      << why;

  ASSERT_TRUE(v.start(0, why)) << why;
  std::string out, err;
  ASSERT_EQ(v.build(&err), 0) << err;
  ASSERT_TRUE(v.matches());
  ASSERT_EQ(v.engine.stop(), 0);

  // Unchanged: the start compares, and reads nothing more.
  ASSERT_TRUE(v.start(0, why)) << why;
  EXPECT_EQ(occurrences(v.engine.log(), "index::recheck: 1 compared with their volumes, 0 to"), 1u)
      << v.engine.log();
  EXPECT_EQ(occurrences(v.engine.log(), "refreshing the index"), 0u);
  ASSERT_EQ(v.engine.stop(), 0);

  // Changed while the service was stopped: refreshed at start.
  auto before = rowsof(v.dbfile);
  ASSERT_TRUE(v.change([](const fs::path& root) { everykind(root, "at start"); }, why)) << why;
  ASSERT_TRUE(v.start(0, why)) << why;
  refreshline r;
  EXPECT_TRUE(eventually([&] { return lastrefresh(v.engine.log(), r); }, 30s)) << v.engine.log();
  EXPECT_TRUE(v.matches());
  EXPECT_EQ(v.longlines(true), v.longlines(false));
  EXPECT_TRUE(present(v.sizes(true), "C:\\made at start\\emptied -1"));
  auto after = rowsof(v.dbfile);
  // What the log says was written is what differs in the file, and no more than that.
  EXPECT_EQ(r.rows, compare(before, after));
  EXPECT_GT(r.rows.added + r.rows.changed + r.rows.removed, 0u);
  EXPECT_LE(size_t(r.written), 2 * (r.rows.added + r.rows.changed + r.rows.removed) + 8)
      << r.written << " rows written for " << r.rows;
  EXPECT_LT(size_t(r.written), after.size() / 2);

  // Changed while the service runs: --sync-drives compares at once.
  before = after;
  ASSERT_TRUE(v.change([](const fs::path& root) { everykind(root, "while running"); }, why)) << why;
  const size_t refreshes = occurrences(v.engine.log(), "refreshed the index of C:");
  ASSERT_EQ(v.nvfind({"--sync-drives"}, &out, &err), 0) << err;
  EXPECT_TRUE(eventually(
      [&] { return occurrences(v.engine.log(), "refreshed the index of C:") > refreshes; }));
  EXPECT_EQ(v.longlines(true), v.longlines(false));
  ASSERT_TRUE(lastrefresh(v.engine.log(), r));
  EXPECT_EQ(r.rows, compare(before, rowsof(v.dbfile)));

  // A rename, a write in place and a second hard link, which leave the $MFT's size and bitmap
  // as they were: asked for, the refresh is done before the answer. The file is found by the
  // new link's name as by its own, and by neither name that it lost.
  ASSERT_TRUE(v.change(
      [](const fs::path& root) {
        fs::rename(root / "readme.txt", root / "readme renamed.txt");
        std::fstream f(root / "made at start" / "new.txt",
                       std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f << "changed";
        fs::create_hard_link(root / "made at start" / "new.txt",
                             root / "made while running" / "second link.txt");
      },
      why))
      << why;
  out.clear();
  ASSERT_EQ(v.nvfind({"--build-index", "--refresh", "C:"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("index of C: refreshed"), std::string::npos) << out;
  EXPECT_EQ(v.longlines(true), v.longlines(false));
  for (const char* name : {"second link", "new.txt", "readme"}) {
    std::string fromindex, frommft;
    EXPECT_EQ(v.nvfind({"-q", "-l", "--index", "C:", name}, &fromindex, &err), 0) << err;
    EXPECT_EQ(v.nvfind({"-q", "-l", "C:", name}, &frommft, &err), 0) << err;
    EXPECT_EQ(sortedlines(fromindex), sortedlines(frommft)) << name;
  }
  ASSERT_EQ(v.engine.stop(), 0);

  // On the timer: changes are found without being asked for, and an unchanged volume is
  // compared at each tick but read no more.
  ASSERT_TRUE(v.start(1, why)) << why;
  ASSERT_TRUE(eventually([&] {
    return occurrences(v.engine.log(), "compared with their volumes, 0 to refresh") >= 3;
  })) << v.engine.log();
  EXPECT_EQ(occurrences(v.engine.log(), "refreshing the index"), 0u) << v.engine.log();
  ASSERT_TRUE(v.change([](const fs::path& root) { everykind(root, "on the timer"); }, why)) << why;
  EXPECT_TRUE(eventually([&] { return lastrefresh(v.engine.log(), r); }, 30s)) << v.engine.log();
  EXPECT_TRUE(eventually([&] { return v.matches(); }, 30s));
  EXPECT_EQ(v.longlines(true), v.longlines(false));

  // A rename alone leaves the $MFT's size and bitmap and the $LogFile as they were: the write
  // mark of the image shows it.
  const size_t earlier = occurrences(v.engine.log(), "refreshed the index of C:");
  ASSERT_TRUE(v.change(
      [](const fs::path& root) {
        fs::rename(root / "readme renamed.txt", root / "made on the timer" / "readme again.txt");
      },
      why))
      << why;
  EXPECT_TRUE(eventually([&] { return v.matches(); }, 30s));
  EXPECT_GT(occurrences(v.engine.log(), "refreshed the index of C:"), earlier);
  EXPECT_NE(v.engine.log().find("it changed (source) with no journal record"), std::string::npos)
      << v.engine.log();
}

INSTANTIATE_TEST_SUITE_P(volumes, refreshe2e, ::testing::Values("nojournal", "journal"));

// An index build and a refresh read their volume as a search does ("ReadCache"): a device
// whose $MFT fits in memory is read through the page cache, so that a refresh after the build
// reads next to nothing from it; with the setting at 0 the refresh reads it all again. Needs
// root and a free loop device.
TEST(indexcache, BuildAndRefreshReadTheDeviceAsTheSettingSays) {
  std::string why;
  const std::string fixture = fixtures::image("fixture", &why);
  if (fixture.empty()) GTEST_SKIP() << why;
  disks::loop device;
  if (!device.attach(fixture, &why)) GTEST_SKIP() << why;
  const struct {
    const char* setting;
    bool cached;
  } cases[] = {{"", true}, {"\"ReadCache\"=dword:00000000\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each case starts with the device's cache empty.
    std::string out;
    ASSERT_EQ(command::run({"blockdev", "--flushbufs", device.device()}, &out), 0);
    tempdir dir;
    ASSERT_FALSE(dir.path.empty());
    running::engine engine;
    ASSERT_TRUE(engine.start({{"C:", device.device()}}, indexsettings(dir.path) + c.setting, &why))
        << why;
    uint64_t reads[2] = {};
    for (int pass = 0; pass < 2; ++pass) {
      const uint64_t before = engine.readbytes();
      std::vector<std::string> args = {"-q", "--build-index", "C:"};
      if (pass == 1) args.push_back("--refresh");
      std::string err;
      ASSERT_EQ(nvfind(engine, args, &out, &err), 0) << err;
      reads[pass] = engine.readbytes() - before;
    }
    ASSERT_GT(reads[0], 0u);
    if (c.cached)
      EXPECT_LT(reads[1], reads[0] / 8) << reads[0];
    else
      EXPECT_GT(reads[1], reads[0] / 2) << reads[0];
  }
}

}  // namespace

#include "engine/search/walk.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/runtime/threadpool.h"
#include "platform/text.h"

namespace search {

namespace {

using search::flagdeleted;
using search::flagindex;
using search::flagregex;
using search::flagwildcard;

constexpr size_t mib = size_t(1) << 20;

struct row {
  int64_t entry, time, size, step, total;
  int32_t nameoffset;
  std::string path;  // UTF-8 for readable failures
};

// What a walk delivered.
struct walked {
  std::vector<row> rows;
  search::outcome outcome;  // genericsearch's

  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const row& r : rows)
      if (!r.path.empty()) out.push_back(r.path);
    return out;
  }
  std::vector<std::string> sortedpaths() const {
    std::vector<std::string> out = paths();
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Collects what the forwarding loop delivers.
class collector : public search::forwarder, public walked {
 public:
  bool cancelafterfirst = false;

  bool onresult(const search::message& m) override {
    rows.push_back(
        {m.entry, m.time, m.size, m.step, m.total, m.nameoffset, text::toutf8(m.path())});
    if (cancelafterfirst && m.length) cancel.set();
    return true;
  }
  bool onprogress(int64_t, int64_t) override {
    ADD_FAILURE() << "the walk forwards in mode 0 only";
    return true;
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A temporary folder holding the drive's source folder "root" (and whatever a test puts beside
// it); everything is removed afterwards, mounts first.
class walktest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/nvwalk.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    base_ = t;
    chmod(base_.c_str(), 0755);  // the unprivileged test must get in
    root_ = base_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    // rm copes with trees deeper than a path can name; folders made unreadable come back first.
    std::string cmd = "chmod -R u+rwx " + base_ + " 2>/dev/null; rm -rf " + base_;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void dir(const std::string& rel) { ASSERT_EQ(mkdir(at(rel).c_str(), 0755), 0) << rel; }
  void file(const std::string& rel, const std::string& bytes) {
    FILE* f = fopen(at(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr) << rel;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
  }
  void link(const std::string& rel, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), at(rel).c_str()), 0) << rel;
  }
  void settime(const std::string& rel, time_t sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // False (the test then skips) where mounting is not allowed.
  bool mountat(const char* source, const std::string& rel, const char* type, unsigned long flags) {
    if (mount(source, at(rel).c_str(), type, flags, nullptr) != 0) return false;
    mounts_.push_back(at(rel));
    return true;
  }

  walked run(std::u16string_view path, std::u16string_view name = u"",
             std::string_view content = "", int32_t flags = 0,
             const platform::identity* who = nullptr) {
    collector c;
    c.outcome = search::genericsearch(c, path, root_, name, content, flags, who);
    return std::move(static_cast<walked&>(c));
  }

  std::string base_, root_;
  std::vector<std::string> mounts_;
};

// What the walk must give for a tree: depth first, folders before their content, each folder in
// the order its listing returns, links never entered.
void listingorder(const std::filesystem::path& dir, const std::string& prefix,
                  std::vector<std::string>& out) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string path = prefix + "\\" + e.path().filename().string();
    out.push_back(path);
    if (e.symlink_status().type() == std::filesystem::file_type::directory)
      listingorder(e.path(), path, out);
  }
}

TEST_F(walktest, DepthFirstInListingOrderWithHiddenEntries) {
  for (const char* d : {"a", "a/deep", "a/deep/deeper", "empty", ".hdir", "z"}) dir(d);
  for (const char* f : {"a/a1.txt", "a/deep/d.txt", "a/deep/deeper/e.txt", "a/a2.txt", "b.txt",
                        ".hidden", ".hdir/h.txt", "z/last"})
    file(f, "x");
  std::vector<std::string> expected;
  listingorder(root_, "E:", expected);
  ASSERT_EQ(expected.size(), 14u);

  walked c = run(u"E:\\");
  EXPECT_EQ(c.paths(), expected);
  for (const std::string& p : c.paths()) {
    std::string name = p.substr(p.rfind('\\') + 1);
    EXPECT_TRUE(name != "." && name != "..") << p;
  }
  EXPECT_NE(std::find(expected.begin(), expected.end(), "E:\\.hdir\\h.txt"), expected.end());

  // The progress is one total of 100, first, and never a step.
  ASSERT_FALSE(c.rows.empty());
  EXPECT_EQ(c.rows[0].total, 100);
  EXPECT_TRUE(c.rows[0].path.empty());
  int totals = 0;
  for (const row& r : c.rows) {
    EXPECT_EQ(r.step, 0) << r.path;
    totals += r.total != 0;
  }
  EXPECT_EQ(totals, 1);
}

TEST_F(walktest, ResultFields) {
  dir("dir");
  file("dir/a.txt", "hello world");
  file("old", "");
  link("ln", "dir/a.txt");
  settime("dir/a.txt", 1000000000, 0);  // 2001-09-09 01:46:40 UTC
  settime("old", -1, 500000000);        // half a second before 1970
  settime("ln", 1000000000, 123456789);

  walked c = run(u"E:");
  struct want {
    const char* path;
    int64_t time;  // -1: not checked
    int64_t size;
    int32_t nameoffset;
  } wants[] = {
      {"E:\\dir", -1, 0, 3},
      {"E:\\dir\\a.txt", 126444736000000000, 11, 7},
      {"E:\\old", 116444735995000000, 0, 3},
      {"E:\\ln", 126444736001234567, 9, 3},  // the link's own size and time
  };
  for (const want& w : wants) {
    auto it =
        std::find_if(c.rows.begin(), c.rows.end(), [&](const row& r) { return r.path == w.path; });
    ASSERT_NE(it, c.rows.end()) << w.path;
    EXPECT_EQ(it->entry, 0) << w.path;
    if (w.time != -1) {
      EXPECT_EQ(it->time, w.time) << w.path;
    }
    EXPECT_EQ(it->size, w.size) << w.path;
    EXPECT_EQ(it->nameoffset, w.nameoffset) << w.path;
    EXPECT_EQ(it->step, 0);
    EXPECT_EQ(it->total, 0);
  }
  EXPECT_EQ(c.paths().size(), 4u);
}

TEST_F(walktest, NameTestOnTheLongName) {
  dir("sub");
  file("sub/inner.txt", "");
  file("report.txt", "");
  file("notes.txt.bak", "");
  file("caf\xc3\xa9.txt", "");
  file("Upper.DOC", "");
  struct {
    int32_t flags;
    std::u16string_view pattern;
    std::vector<std::string> expected;
  } rows[] = {
      {flagwildcard, u"*.txt", {"E:\\caf\xc3\xa9.txt", "E:\\report.txt", "E:\\sub\\inner.txt"}},
      // A folder whose name fails is still walked.
      {0, u"inner", {"E:\\sub\\inner.txt"}},
      {0, u"port", {"E:\\report.txt"}},
      {0, u"REPORT", {"E:\\report.txt"}},  // A-Z fold
      {flagwildcard, u"*.doc", {"E:\\Upper.DOC"}},
      {0, u"caf\u00e9", {"E:\\caf\xc3\xa9.txt"}},
      {0, u"CAF\u00c9", {}},  // only A-Z fold
      {flagregex, u"^s.b$", {"E:\\sub"}},
      {flagwildcard,
       u"*.txt;*.bak",
       {"E:\\caf\xc3\xa9.txt", "E:\\notes.txt.bak", "E:\\report.txt", "E:\\sub\\inner.txt"}},
      {0, u"nothing", {}},
  };
  for (const auto& r : rows) {
    walked c = run(u"E:", r.pattern, "", r.flags);
    EXPECT_EQ(c.sortedpaths(), sorted(r.expected)) << text::toutf8(r.pattern);
  }
}

// A pattern that cannot be used fails the search before anything is sent, name or content.
TEST_F(walktest, APatternThatCannotBeUsedWalksNothing) {
  file("a.txt", "a(b");
  struct {
    std::u16string name;
    std::string content;
    const char* reason;
  } rows[] = {
      {u"(", "", "name pattern: missing closing parenthesis at offset 1"},
      {u"", "a(", "content text: missing closing parenthesis at offset 2"},
      {u"(a)\\1", "", "name pattern: a back-reference"},
  };
  for (const auto& r : rows) {
    walked c = run(u"E:", r.name, r.content, search::flagregex);
    EXPECT_EQ(c.outcome.result.code(), statuscode::badpattern);
    EXPECT_NE(c.outcome.result.message().find(r.reason), std::string::npos)
        << c.outcome.result.message();
    EXPECT_FALSE(c.outcome.ran);
    EXPECT_TRUE(c.rows.empty());
  }
}

TEST_F(walktest, ContentTestReadsRegularFilesInPieces) {
  file("hit.txt", "say needle here");
  file("miss.txt", "nothing to see");
  file("empty", "");
  dir("needle");  // a folder never passes a content test
  file("needle/deep.txt", "needle");
  link("hitlink", "hit.txt");                      // a link's target is not read
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0644), 0);  // opening it would wait for a writer
  std::string straddle(2 * mib, 'x');
  straddle.replace(mib - 3, 6, "needle");
  file("straddle.bin", straddle);
  std::string late(3 * mib, 'x');
  late.replace(2 * mib + mib / 2, 6, "needle");
  file("late.bin", late);
  std::string apart(2 * mib, 'x');
  apart.replace(mib - 3, 3, "nee");
  apart.replace(mib, 4, "Xdle");
  file("apart.bin", apart);

  std::vector<std::string> found = {"E:\\hit.txt", "E:\\late.bin", "E:\\needle\\deep.txt",
                                    "E:\\straddle.bin"};
  struct {
    int32_t flags;
    std::u16string_view name;
    std::string_view content;
    std::vector<std::string> expected;
  } rows[] = {
      {0, u"", "needle", found},
      {flagregex, u"", "ne+dle", found},
      {flagwildcard, u"", "n?edle", found},
      {0, u"needle", "", {"E:\\needle"}},
      {0, u"needle", "needle", {}},  // the folder passes the name test only
      {0, u"deep", "needle", {"E:\\needle\\deep.txt"}},
      {0, u"hit", "", {"E:\\hit.txt", "E:\\hitlink"}},
      {0, u"hit", "needle", {"E:\\hit.txt"}},
      {0, u"pipe", "", {"E:\\pipe"}},
      {0, u"pipe", "needle", {}},
      {0, u"", "absent", {}},
  };
  for (const auto& r : rows) {
    walked c = run(u"E:", r.name, r.content, r.flags);
    EXPECT_EQ(c.sortedpaths(), sorted(r.expected))
        << text::toutf8(r.name) << " / " << r.content << " / " << r.flags;
  }
}

// Runs fn in a child process without root's rights (as nobody when the tests run as root), so
// that permissions bite; returns what fn wrote, or "failed".
std::string unprivileged(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(2);
    std::string out = fn();
    if (write(p[1], out.data(), out.size()) != ssize_t(out.size())) _exit(3);
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed";
  return out;
}

TEST_F(walktest, UnreadableFilesAndFoldersAreSkipped) {
  file("open.txt", "needle");
  file("secret.txt", "needle");
  chmod(at("secret.txt").c_str(), 0);
  dir("locked");
  file("locked/inside.txt", "needle");
  chmod(at("locked").c_str(), 0);

  auto walkas = [&](std::string_view content) {
    return unprivileged([&] {
      walked c = run(u"E:", u"", content);
      std::string out;
      for (const std::string& p : c.sortedpaths()) out += p + "\n";
      return out;
    });
  };
  // The locked folder is an entry of its parent; what it holds cannot be listed.
  EXPECT_EQ(walkas(""), "E:\\locked\nE:\\open.txt\nE:\\secret.txt\n");
  EXPECT_EQ(walkas("needle"), "E:\\open.txt\n");
}

// The service runs as root; each walk opens what its caller could open, no more, and the
// service's other threads keep their rights meanwhile.
TEST_F(walktest, WalkOpensAsTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr gid_t staff = 54321;  // a group only the table's identities name
  file("open.txt", "password=hunter2");
  file("private.txt", "password=hunter2");
  chmod(at("private.txt").c_str(), 0600);
  file("group.txt", "password=hunter2");
  ASSERT_EQ(chown(at("group.txt").c_str(), 0, staff), 0);
  chmod(at("group.txt").c_str(), 0640);
  dir("vault");
  file("vault/key.txt", "password=hunter2");
  chmod(at("vault").c_str(), 0700);
  dir("team");
  file("team/plan.txt", "password=hunter2");
  ASSERT_EQ(chown(at("team").c_str(), 0, staff), 0);
  chmod(at("team").c_str(), 0750);

  const platform::identity nobody{65534, 65534, {}};
  const platform::identity member{65534, 65534, {staff}};
  const platform::identity primary{65534, staff, {}};
  const platform::identity root{0, 0, {}};
  struct {
    const platform::identity* who;
    const char* content;
    std::vector<std::string> expected;
  } rows[] = {
      {&nobody, "", {"E:\\group.txt", "E:\\open.txt", "E:\\private.txt", "E:\\team", "E:\\vault"}},
      {&nobody, "hunter2", {"E:\\open.txt"}},
      {&member, "hunter2", {"E:\\group.txt", "E:\\open.txt", "E:\\team\\plan.txt"}},
      {&primary, "hunter2", {"E:\\group.txt", "E:\\open.txt", "E:\\team\\plan.txt"}},
      {&root,
       "hunter2",
       {"E:\\group.txt", "E:\\open.txt", "E:\\private.txt", "E:\\team\\plan.txt",
        "E:\\vault\\key.txt"}},
  };
  for (const auto& r : rows) {
    walked c = run(u"E:", u"", r.content, 0, r.who);
    EXPECT_EQ(c.sortedpaths(), sorted(r.expected))
        << r.who->uid << "/" << r.who->gid << " " << r.content;
  }
}

TEST_F(walktest, LinksAreReportedNotFollowed) {
  dir("a");
  dir("a/b");
  file("a/file.txt", "needle");
  link("a/loop", "..");
  link("self", ".");
  link("a/b/up", "../..");
  link("out", "/");
  link("dangling", "nowhere");
  link("filelink", "a/file.txt");
  walked c = run(u"E:");
  EXPECT_EQ(c.sortedpaths(),
            sorted({"E:\\a", "E:\\a\\b", "E:\\a\\b\\up", "E:\\a\\file.txt", "E:\\a\\loop",
                    "E:\\dangling", "E:\\filelink", "E:\\out", "E:\\self"}));
}

TEST_F(walktest, DeletedFilesFlagGivesNothing) {
  file("a.txt", "needle");
  const int32_t deleted = flagdeleted;
  for (int32_t flags :
       {deleted, deleted | flagregex, deleted | flagwildcard, deleted | flagindex}) {
    walked c = run(u"E:", u"", "", flags);
    EXPECT_TRUE(c.rows.empty()) << flags;
  }
}

TEST_F(walktest, CancelFromTheForwarderStopsTheWalk) {
  for (int i = 0; i < 200; ++i) file("f" + std::to_string(i), "");
  collector c;
  c.cancelafterfirst = true;
  search::genericsearch(c, u"E:", root_, u"", "", 0, nullptr);
  EXPECT_EQ(c.paths().size(), 1u);
}

// The walk's own emitters, watched: how often it reported, and a cancel raised from inside.
struct watch {
  static inline int results = 0;
  static inline int cancelchecks = 0;
  static inline int cancelat = 0;  // the check that first answers true; 0: never
  static void result(platform::completionport*, uint64_t, int64_t, int64_t, int64_t, int32_t,
                     std::u16string_view, int64_t) {
    ++results;
  }
  static bool cancelled() { return cancelat && ++cancelchecks >= cancelat; }
};

int walkwatched(const std::string& root, std::string_view content, int cancelat) {
  watch::results = 0;
  watch::cancelchecks = 0;
  watch::cancelat = cancelat;
  search::walkemitters emit;
  emit.result = watch::result;
  emit.cancelled = watch::cancelled;
  emit.total = nullptr;
  platform::completionport port;
  search::walk(port, u"E:", root, u"", content, 0, /*cancel=*/nullptr, emit);
  // The stream ends with the end key however the walk ended.
  platform::packet p;
  EXPECT_TRUE(port.get(p));
  EXPECT_EQ(p.key, search::keyend);
  return watch::results;
}

// A folder moved elsewhere while the walk is inside it ends the walk there: the search says so
// after the results it found, rather than pass the part walked for the whole.
struct mover {
  static inline std::string from, to;
  static inline int results = 0;
  static void result(platform::completionport*, uint64_t, int64_t, int64_t, int64_t, int32_t,
                     std::u16string_view path, int64_t) {
    ++results;
    if (path.ends_with(u"x.txt") && !from.empty()) {
      EXPECT_EQ(rename(from.c_str(), to.c_str()), 0);
      from.clear();
    }
  }
};

TEST_F(walktest, AFolderMovedDuringTheWalkIsSaid) {
  dir("a");
  dir("a/b");
  file("a/b/x.txt", "");
  dir("c");
  mover::from = at("a/b");
  mover::to = at("c/b");
  mover::results = 0;
  search::walkemitters emit;
  emit.result = mover::result;
  emit.total = nullptr;
  platform::completionport port;
  const status s = search::walk(port, u"E:", root_, u"", "", 0, /*cancel=*/nullptr, emit);
  EXPECT_TRUE(mover::from.empty()) << "x.txt was not reached";
  EXPECT_EQ(s.code(), statuscode::unreadable) << s.message();
  EXPECT_EQ(s.message(), "a folder moved during the walk: the folders after it were not searched");
  EXPECT_GE(mover::results, 3);  // a, a\b, a\b\x.txt at least: what was found stands

  // Unmoved, the same tree walks to its end.
  mover::results = 0;
  const status again = search::walk(port, u"E:", root_, u"", "", 0, /*cancel=*/nullptr, emit);
  EXPECT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(mover::results, 4);  // a, c, c\b, c\b\x.txt
}

TEST_F(walktest, CancelIsTestedBeforeEachEntryAndBetweenPieces) {
  for (int i = 0; i < 50; ++i) file("f" + std::to_string(i), "");
  EXPECT_EQ(walkwatched(root_, "", /*cancelat=*/0), 50);
  EXPECT_EQ(walkwatched(root_, "", /*cancelat=*/2), 1);
  EXPECT_EQ(walkwatched(root_, "", /*cancelat=*/1), 0);

  // One big file whose match lies in its third piece: a cancel after the first piece stops the
  // read, and the file is not reported.
  ASSERT_EQ(std::system(("rm -f " + root_ + "/f*").c_str()), 0);
  std::string late(3 * mib, 'x');
  late.replace(2 * mib + 10, 6, "needle");
  file("late.bin", late);
  EXPECT_EQ(walkwatched(root_, "needle", /*cancelat=*/0), 1);
  EXPECT_EQ(walkwatched(root_, "needle", /*cancelat=*/2), 0);
}

TEST_F(walktest, ScopeStaysInsideTheSource) {
  dir("sub");
  dir("sub/inner");
  file("sub/x.txt", "");
  file("sub/inner/y.txt", "");
  file("top.txt", "");
  link("sublink", "sub");
  link("outlink", "../outside");
  ASSERT_EQ(mkdir((base_ + "/outside").c_str(), 0755), 0);
  ASSERT_EQ(close(creat((base_ + "/outside/secret.txt").c_str(), 0644)), 0);

  std::vector<std::string> sub = {"E:\\sub\\inner", "E:\\sub\\inner\\y.txt", "E:\\sub\\x.txt"};
  std::vector<std::string> whole = {
      "E:\\outlink",    "E:\\sub",     "E:\\sub\\inner", "E:\\sub\\inner\\y.txt",
      "E:\\sub\\x.txt", "E:\\sublink", "E:\\top.txt"};
  struct {
    std::u16string path;
    std::vector<std::string> expected;
    bool refused = false;
  } rows[] = {
      {u"E:", whole},
      {u"E:\\", whole},
      {u"E:\\sub", sub},
      {u"E:\\sub\\", sub},
      {u"E:/sub/", sub},
      {u"E:\\.\\sub", sub},
      {u"E:\\\\sub", sub},
      {u"E:sub", sub},
      {u"e:\\sub\\inner", {"e:\\sub\\inner\\y.txt"}},
      {u"E:\\..", {}, true},
      {u"E:\\..\\..", {}, true},
      {u"E:\\..\\outside", {}, true},
      {u"E:/../outside", {}, true},
      {u"E:\\sub\\..\\sub", {}, true},
      {u"E:\\sublink", {}},
      {u"E:\\outlink", {}},
      {u"E:\\missing", {}},
      {u"E:\\top.txt", {}},
      {u"\\\\server\\share", {}, true},
      {u"", {}, true},
      {u"1:\\sub", {}, true},
      {std::u16string(u"E:\\sub\0x", 8), {}, true},
  };
  for (const auto& r : rows) {
    walked c = run(r.path);
    EXPECT_EQ(c.sortedpaths(), sorted(r.expected)) << text::toutf8(r.path);
    if (r.refused) {
      // A path that could reach outside the source, or names no drive, is a bad argument:
      // refused before anything is sent.
      EXPECT_EQ(c.outcome.result.code(), statuscode::badargument) << text::toutf8(r.path);
      EXPECT_FALSE(c.outcome.ran);
      EXPECT_TRUE(c.rows.empty());
      continue;
    }
    // A scope that names nothing is walked all the same: it gets its total, and ends well.
    EXPECT_TRUE(c.outcome.result.ok()) << c.outcome.result.message();
    EXPECT_TRUE(c.outcome.ran);
    ASSERT_FALSE(c.rows.empty());
    EXPECT_EQ(c.rows[0].total, 100);
  }
}

TEST_F(walktest, OtherFileSystemsAndBindLoopsAreNotEntered) {
  dir("mnt");
  dir("a");
  dir("a/loop");
  file("a/f", "");
  if (!mountat("none", "mnt", "tmpfs", 0) || !mountat(root_.c_str(), "a/loop", nullptr, MS_BIND))
    GTEST_SKIP() << "needs root to mount (" << strerror(errno) << ")";
  file("mnt/inside", "");
  walked c = run(u"E:");
  EXPECT_EQ(c.sortedpaths(), sorted({"E:\\a", "E:\\a\\f", "E:\\a\\loop", "E:\\mnt"}));
}

// Makes count nested folders named name below root by descriptors, since the whole path may be
// longer than the system lets a path be; puts a file "end" in the last one.
void nest(const std::string& root, const std::string& name, int count) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << i;
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  close(creat(("/proc/self/fd/" + std::to_string(fd) + "/end").c_str(), 0644));
  close(fd);
}

TEST_F(walktest, DeepTreeNeedsNeitherStackNorDescriptors) {
  constexpr int depth = 5000;
  nest(root_, "d", depth);
  file("after", "");
  // The walk must not hold a descriptor per level.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  walked c = run(u"E:");
  setrlimit(RLIMIT_NOFILE, &old);

  std::vector<std::string> paths = c.paths();
  ASSERT_EQ(paths.size(), size_t(depth) + 2);
  std::string deepest = "E:";
  for (int i = 0; i < depth; ++i) deepest += "\\d";
  EXPECT_NE(std::find(paths.begin(), paths.end(), deepest + "\\end"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "E:\\after"), paths.end());
}

TEST_F(walktest, PathsPastTheLimitAreSkipped) {
  const std::string name(200, 'n');
  nest(root_, name, 170);
  walked c = run(u"E:");
  // Level k has a path of 2 + 201k units: 163 levels fit, the folders below and "end" do not.
  std::vector<std::string> paths = c.paths();
  EXPECT_EQ(paths.size(), 163u);
  for (const std::string& p : paths) EXPECT_LE(p.size(), search::walkmaxpath);
}

}  // namespace

}  // namespace search

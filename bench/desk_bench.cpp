// desk_bench: a million search results streamed into the desktop client's results list (a real
// QTableView on a shown window, offscreen by default), timed against nvfind -q for the same
// search on the same service; then the sorts of the full list and the memory a row costs.
//
//   desk_bench [--image IMAGE | --standin] [--rows N] [--runs N] [--in-place] [--no-sort]
//   desk_bench --typing [WORD] [--image IMAGE] [--gap MS] [--runs N]
//
// With an image (default: the million-file benchmark image of bench/mkbench, when it is there)
// it starts nvengine on it as bench/compare does (the image copied to /dev/shm unless
// --in-place); otherwise, or with --standin, a service in this process answers the search
// with N rows (default 1,000,000) as fast as the channel takes them.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMainWindow>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desk/glue.h"
#include "desk/lang.h"
#include "desk/mainwindow.h"
#include "desk/results.h"
#include "rpc/searchservice.h"
#include "rpc/server.h"
#include "tests/support/engine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clk = std::chrono::steady_clock;

const char* const defaultimage =
    "/var/tmp/nuvrel-bench/f1000000-p500-t1-x5-l256-s1-quixotry-v1/image.ntfs";

double seconds(clk::duration d) {
  return std::chrono::duration<double>(d).count();
}

long rsskib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cpu(const rusage& u) {
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cputhread() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}
double cpuself() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return cpu(u);
}

// Runs argv with standard output into the file out (or /dev/null) and extra environment
// lines; returns the exit status, and the CPU seconds it used in *used.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
        const char* out = "/dev/null", double* used = nullptr) {
  std::vector<std::string> env(extra);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int r = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) return -1;
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  if (used) *used = cpu(u);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The stand-in service: a search answers with `rows` files in folders of 500, at full speed.
class standin : public searchservice::procedures {
 public:
  explicit standin(uint32_t rows) : rows_(rows) {}
  int32_t drives(rpc::call&, int32_t, std::u16string& letters) override {
    letters.assign(1, u'C');
    return 0;
  }
  void syncdrives(rpc::call&) override {}
  int32_t buildindex(rpc::call&, std::u16string_view, int32_t) override {
    return searchservice::resultfailed;
  }
  int8_t checkdrive(rpc::call&, std::u16string_view d) override { return d.starts_with(u"C"); }
  int32_t search(rpc::call& c, std::u16string_view, std::u16string_view, std::u16string_view,
                 int32_t) override {
    std::u16string p;
    for (uint32_t i = 0; i < rows_; ++i) {
      p = u"C:\\Photos\\2019\\Folder ";
      p += QString::number(i / 500).toStdU16String();
      p += u'\\';
      size_t name = p.size();
      p += u"IMG_";
      p += QString::number(i).toStdU16String();
      p += u".JPG";
      searchservice::result r;
      r.entry = 64 + i;
      r.nameoffset = int32_t(name);
      r.path = p;
      r.time = 130000000000000000 + int64_t(i % 7919) * 10000000000;
      r.size = int64_t(i % 104729) * 1000;
      if (!searchservice::onresult(c, r)) return searchservice::resultfailed;
    }
    searchservice::result end;
    end.entry = -1;
    searchservice::onresult(c, end);
    return searchservice::resultdone;
  }
  void cancel(rpc::call&) override {}
  int32_t recover(rpc::call&, std::u16string_view, int64_t, uint64_t) override {
    return searchservice::resultnorecord;
  }

 private:
  uint32_t rows_;
};

struct streamed {
  double seconds = 0;    // from the call's start to the whole list painted
  double stall = 0;      // the longest gap between heartbeats meanwhile
  double cpu = 0;        // CPU seconds of the whole client meanwhile
  double sync = 0;       // the longest insertion of arrived rows into the list
  double searchcpu = 0;  // CPU seconds of the search thread (the call, the store)
  uint32_t rows = 0;
  bool ok = false;
};

// One search streamed into the list: the search thread fills the store, a 50 ms timer shows
// what arrived, a 10 ms heartbeat measures how long the event loop is kept from running.
streamed stream(QApplication& app, const std::string& endpoint, results::store& store,
                results::model& model, QTableView& view) {
  store.clear();
  model.reset();
  streamed s;
  QTimer sync, heartbeat;
  sync.setInterval(50);
  heartbeat.setInterval(10);
  heartbeat.setTimerType(Qt::PreciseTimer);
  QObject::connect(&sync, &QTimer::timeout, [&] {
    clk::time_point t = clk::now();
    model.sync();
    s.sync = std::max(s.sync, seconds(clk::now() - t));
  });
  clk::time_point last = clk::now();
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    clk::time_point now = clk::now();
    s.stall = std::max(s.stall, seconds(now - last));
    last = now;
  });
  QEventLoop loop;
  double cpustart = cpuself();
  clk::time_point start = clk::now();
  last = start;
  sync.start();
  heartbeat.start();
  std::thread search([&] {
    double t0 = cputhread();
    // The window's own routines: found files into the store, progress and the end marker.
    glue::progress progress;
    std::atomic<int> state{glue::searching};
    glue::searchroutines routines(store, progress, state);
    int32_t result = -1;
    uint32_t e = searchservice::client(endpoint).search(u"C:", u"", u"", 0, routines, result);
    bool ok = e == 0 && result == searchservice::resultdone && progress.ended && !routines.full();
    if (!ok) fprintf(stderr, "desk_bench: search failed: call %u, result %d\n", e, result);
    double used = cputhread() - t0;
    QMetaObject::invokeMethod(
        &app,
        [&, ok, used] {
          s.searchcpu = used;
          model.sync();
          view.viewport()->repaint();
          s.seconds = seconds(clk::now() - start);
          s.cpu = cpuself() - cpustart;
          s.stall = std::max(s.stall, seconds(clk::now() - last));
          s.ok = ok;
          loop.quit();
        },
        Qt::QueuedConnection);
  });
  loop.exec();
  search.join();
  sync.stop();
  heartbeat.stop();
  s.rows = uint32_t(model.rowCount());
  return s;
}

}  // namespace

// One call as you type: the text it searched, when its first rows were shown and when it
// ended (seconds after the call; -1: not before the next key cancelled it), and its rows.
struct typedcall {
  QString text;
  double shown = -1, ended = -1;
  int rows = 0;
};

// Types word into the window's name field, a key every gap ms, runs times; the calls made.
std::vector<typedcall> typeword(desk::mainwindow& w, const QString& word, int gap, int runs,
                                double& stall) {
  auto* name = w.window()->findChild<QLineEdit*>("c1004");
  std::vector<typedcall> calls;
  QElapsedTimer clock;
  clock.start();
  double started = 0;
  typedcall* now = nullptr;
  QObject::connect(&w, &desk::mainwindow::typedstarted, [&] {
    calls.push_back({name->text()});
    now = &calls.back();
    started = double(clock.nsecsElapsed()) / 1e9;
  });
  QObject::connect(&w.model(), &QAbstractItemModel::rowsInserted, [&] {
    if (now && now->shown < 0) now->shown = double(clock.nsecsElapsed()) / 1e9 - started;
  });
  QObject::connect(&w, &desk::mainwindow::typedended, [&] {
    if (!now) return;
    now->ended = double(clock.nsecsElapsed()) / 1e9 - started;
    if (now->shown < 0) now->shown = now->ended;  // no rows: the answer is the empty list
    now->rows = w.model().rowCount();
  });
  // The heartbeat: a 5 ms timer whose longest gap is the longest the loop did not answer.
  QTimer beat;
  double last = 0;
  stall = 0;
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const double t = double(clock.nsecsElapsed()) / 1e9;
    if (last > 0) stall = std::max(stall, t - last);
    last = t;
  });
  calls.reserve(size_t(runs) * size_t(word.size()) + 1);
  for (int run = 0; run < runs; ++run) {
    name->clear();
    QTest::qWait(300);
    beat.start(5);
    last = 0;
    for (QChar c : word) {
      now = nullptr;
      QTest::keyClick(name, c.toLatin1());
      QTest::qWait(gap);
    }
    // The last call runs to its end.
    for (int i = 0; i < 1000 && !(now && now->ended >= 0); ++i) QTest::qWait(10);
    beat.stop();
  }
  return calls;
}

int typing(const std::string& bin, const std::string& image, QString word, int gap, int runs) {
  namespace fs = std::filesystem;
  const std::string where = "/var/tmp/desk_bench-index-" + std::to_string(getpid());
  fs::create_directories(where);
  running::engine engine;
  std::string why;
  if (!engine.start({{"C:", image}}, "\"IndexLocation\"=\"" + where + "\"\n", &why)) {
    fprintf(stderr, "desk_bench: %s\n", why.c_str());
    return 1;
  }
  const std::vector<std::string> env = {"NUVREL_RUNDIR=" + engine.rundir()};
  clk::time_point t = clk::now();
  if (run({bin + "/nvfind", "-q", "--build-index", "C:"}, env) != 0) {
    fprintf(stderr, "desk_bench: the index of %s was not built\n", image.c_str());
    return 1;
  }
  printf("service: nvengine on %s, its index built in %.1f s\n", image.c_str(),
         seconds(clk::now() - t));
  QString problem;
  if (!lang::load(QLocale("en_US"), &problem, QString::fromStdString(bin + "/../share/nuvrel"))) {
    fprintf(stderr, "desk_bench: %s\n", problem.toUtf8().constData());
    return 1;
  }
  int status = 0;
  {
    desk::mainwindow w(engine.endpoint());
    if (!w.start()) return 1;
    w.window()->resize(1000, 700);
    w.window()->show();
    w.run(desk::cmdliteral);
    w.window()->findChild<QLineEdit*>("c1004")->setFocus();
    double stall = 0;
    std::vector<typedcall> calls = typeword(w, word, gap, runs, stall);
    printf("typing \"%s\", a key every %d ms, %d runs: %zu calls\n", word.toUtf8().constData(), gap,
           runs, calls.size());
    printf("%-8s %10s %12s %12s\n", "text", "rows", "first rows", "end");
    std::vector<std::vector<double>> shown(size_t(word.size()) + 1), ended(shown.size());
    std::vector<int> rows(shown.size(), -1);
    double worst = 0;
    for (const typedcall& c : calls) {
      const size_t k = size_t(std::min<qsizetype>(c.text.size(), word.size()));
      if (c.shown >= 0) shown[k].push_back(c.shown);
      if (c.ended >= 0) {
        ended[k].push_back(c.ended);
        rows[k] = c.rows;
      }
      if (c.shown >= 0) worst = std::max(worst, c.shown);
      if (c.shown < 0) status = 1;  // a call that showed nothing before the next key
    }
    for (size_t k = 1; k < shown.size(); ++k) {
      char r[32] = "cancelled", e[32] = "-";
      if (rows[k] >= 0) snprintf(r, sizeof r, "%d", rows[k]);
      if (!ended[k].empty()) snprintf(e, sizeof e, "%.1f ms", median(ended[k]) * 1000);
      printf("%-8s %10s %9.1f ms %12s\n", word.left(qsizetype(k)).toUtf8().constData(), r,
             median(shown[k]) * 1000, e);
    }
    printf("slowest first rows      %.1f ms after the call\n", worst * 1000);
    printf("longest stall           %.0f ms (5 ms heartbeat, while typing)\n", stall * 1000);
  }
  engine.stop();
  fs::remove_all(where);
  return status;
}

int main(int argc, char** argv) {
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  std::string image = fs::exists(defaultimage) ? defaultimage : "";
  bool inplace = false, sorting = true, typed = false;
  uint32_t rows = 1000000;
  int runs = 5, gap = 150;
  QString word = "quixot";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--image" && i + 1 < argc)
      image = argv[++i];
    else if (a == "--standin")
      image.clear();
    else if (a == "--rows" && i + 1 < argc)
      rows = uint32_t(std::stoul(argv[++i]));
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--in-place")
      inplace = true;
    else if (a == "--no-sort")
      sorting = false;
    else if (a == "--typing") {
      typed = true;
      if (i + 1 < argc && argv[i + 1][0] != '-') word = QString::fromUtf8(argv[++i]);
    } else if (a == "--gap" && i + 1 < argc)
      gap = std::max(1, std::atoi(argv[++i]));
    else {
      fprintf(stderr,
              "usage: desk_bench [--image IMAGE | --standin] [--rows N] [--runs N] [--in-place] "
              "[--no-sort]\n       desk_bench --typing [WORD] [--image IMAGE] [--gap MS] "
              "[--runs N]\n");
      return 2;
    }
  }
  std::string bin = fs::canonical("/proc/self/exe").parent_path();
  setenv("NV_BIN", bin.c_str(), 1);
  if (typed) {
    if (image.empty()) {
      fprintf(stderr, "desk_bench: --typing needs an image (--image, or the benchmark image)\n");
      return 2;
    }
    QApplication app(argc, argv);
    return typing(bin, image, word, gap, runs);
  }

  // The service: nvengine on the image, or the stand-in in this process.
  running::engine engine;
  standin fake(rows);
  std::thread listener;
  std::string copy, rundir, endpoint, what;
  if (!image.empty()) {
    std::string source = image;
    struct stat st;
    if (!inplace && stat(image.c_str(), &st) == 0) {
      // nvengine reads with O_DIRECT: from tmpfs every tool reads the same bytes from memory.
      copy = "/dev/shm/desk_bench-" + std::to_string(getpid()) + ".ntfs";
      fprintf(stderr, "copying %s to %s\n", image.c_str(), copy.c_str());
      if (run({"cp", "--sparse=always", image, copy}, {}) == 0)
        source = copy;
      else
        copy.clear();
    }
    std::string why;
    if (!engine.start({{"C:", source}}, "", &why)) {
      fprintf(stderr, "desk_bench: %s\n", why.c_str());
      if (!copy.empty()) fs::remove(copy);
      return 1;
    }
    rundir = engine.rundir();
    endpoint = engine.endpoint();
    what = "nvengine on " + image;
  } else {
    char tmpl[] = "/tmp/desk_bench.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    rundir = tmpl;
    endpoint = rundir + "/NVS";
    rpc::server::reset();
    if (int e = rpc::server::useendpoint(endpoint, 16)) {
      fprintf(stderr, "desk_bench: cannot listen on %s: %s\n", endpoint.c_str(), strerror(e));
      return 1;
    }
    rpc::server::registerinterface(searchservice::id, searchservice::serverstub(fake));
    listener = std::thread([] { rpc::server::listen(); });
    what = "the stand-in service, " + std::to_string(rows) + " rows";
  }
  printf("service: %s\n", what.c_str());

  // nvfind -q for the same search: its lines once, then the median of the runs.
  const std::vector<std::string> env = {"NUVREL_RUNDIR=" + rundir};
  const std::vector<std::string> nvfind = {bin + "/nvfind", "-q", "C:"};
  std::string listing = rundir + "/listing";
  run(nvfind, env, listing.c_str());
  size_t lines = 0;
  {
    std::ifstream f(listing);
    std::string l;
    while (std::getline(f, l)) ++lines;
  }
  fs::remove(listing);
  run(nvfind, env);  // warm-up
  std::vector<double> nvfindtimes, nvfindcpu;
  for (int i = 0; i < runs; ++i) {
    clk::time_point t = clk::now();
    double used = 0;
    run(nvfind, env, "/dev/null", &used);
    nvfindtimes.push_back(seconds(clk::now() - t));
    nvfindcpu.push_back(used);
  }

  // The window: the list as the main window sets it up.
  QApplication app(argc, argv);
  results::store store;
  results::model model(store);
  model.setheaders({"Name", "Modified", "Size", "Path"});
  QTableView view;
  view.setModel(&model);
  view.verticalHeader()->hide();
  view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view.verticalHeader()->setDefaultSectionSize(view.fontMetrics().height() + 6);
  view.setSelectionBehavior(QAbstractItemView::SelectRows);
  view.setWordWrap(false);
  view.resize(1000, 700);
  view.show();
  QApplication::processEvents();

  // The first run in a fresh heap gives the memory a row costs.
  malloc_trim(0);
  long rssbefore = rsskib();
  std::vector<streamed> done;
  done.push_back(stream(app, endpoint, store, model, view));
  long rssafter = rsskib();
  results::store::usage use = store.memory();
  for (int i = 1; i < runs + 1; ++i) done.push_back(stream(app, endpoint, store, model, view));
  streamed first = done.front();
  done.erase(done.begin());  // the first run warmed the list's code
  std::vector<double> desktimes, deskcpu, searchcpu;
  double stall = 0, longestsync = 0;
  bool ok = true;
  for (const streamed& s : done) {
    desktimes.push_back(s.seconds);
    deskcpu.push_back(s.cpu);
    searchcpu.push_back(s.searchcpu);
    stall = std::max(stall, s.stall);
    longestsync = std::max(longestsync, s.sync);
    ok = ok && s.ok && s.rows == lines;
  }

  // The sorts of the whole list, each with its repaint.
  struct sortcase {
    const char* what;
    int column, direction;
  };
  const sortcase sorts[] = {{"name A to Z", 0, 1},
                            {"name Z to A", 0, -1},
                            {"size", 2, 1},
                            {"time", 1, 1},
                            {"path A to Z", 3, 1}};
  std::vector<std::pair<const char*, double>> sorted;
  for (const sortcase& c : sorting ? std::span(sorts) : std::span<const sortcase>()) {
    std::vector<double> t;
    for (int i = 0; i < std::min(runs, 3); ++i) {
      model.sortby(c.column == 0 ? 3 : 0, 1);  // from another order each time
      clk::time_point s = clk::now();
      model.sortby(c.column, c.direction);
      view.viewport()->repaint();
      t.push_back(seconds(clk::now() - s));
    }
    sorted.push_back({c.what, median(t)});
  }
  long rsssorted = rsskib();
  size_t permutation = model.memory();

  uint32_t n = uint32_t(model.rowCount());
  double nv = median(nvfindtimes), desk = median(desktimes);
  printf("rows: %u in the list, %zu lines from nvfind%s\n", n, lines, ok ? "" : "  MISMATCH");
  printf("nvfind -q C:            %.3f s (median of %d; %.3f-%.3f)\n", nv, runs,
         *std::min_element(nvfindtimes.begin(), nvfindtimes.end()),
         *std::max_element(nvfindtimes.begin(), nvfindtimes.end()));
  printf("list shown              %.3f s (median of %d; %.3f-%.3f)  %.2fx nvfind\n", desk, runs,
         *std::min_element(desktimes.begin(), desktimes.end()),
         *std::max_element(desktimes.begin(), desktimes.end()), nv > 0 ? desk / nv : 0);
  printf("first run, fresh process %.3f s  %.2fx nvfind (cpu %.3f, search %.3f, sync %.1f ms)\n",
         first.seconds, nv > 0 ? first.seconds / nv : 0, first.cpu, first.searchcpu,
         first.sync * 1000);
  printf("client CPU              nvfind %.3f s, list %.3f s, of which the search thread %.3f s\n",
         median(nvfindcpu), median(deskcpu), median(searchcpu));
  printf("longest stall           %.0f ms (10 ms heartbeat, all runs); longest sync() %.1f ms\n",
         stall * 1000, longestsync * 1000);
  for (const auto& [w, t] : sorted) printf("sort by %-15s %.3f s\n", w, t);
  printf("path text               %.1f B/row\n", double(use.text) / n);
  printf("store, counted          %.1f B/row (rows, block table, arena tails)\n",
         double(use.other) / n);
  printf("sort permutation        %.1f B/row\n", double(permutation) / n);
  printf("RSS delta, first run    %.1f B/row beyond the path text (%.1f MiB)\n",
         (double(rssafter - rssbefore) * 1024 - double(use.text)) / n,
         double(rssafter - rssbefore) / 1024);
  printf("RSS after the sorts     %.1f B/row beyond the path text\n",
         (double(rsssorted - rssbefore) * 1024 - double(use.text)) / n);

  if (listener.joinable()) {
    rpc::server::stoplistening();
    listener.join();
    fs::remove_all(rundir);
  }
  engine.stop();
  if (!copy.empty()) fs::remove(copy);
  return ok ? 0 : 1;
}

// The index database's build of a volume: rows loaded in one transaction, then the secondary
// indexes, as a build does it; the file's bytes per row; and the reads a search makes of the
// rows (a walk over all of them, and the lookups that rebuild paths).
//
//   build/bin/index_bench [--benchmark_filter=...]     the file goes to $TMPDIR (default /tmp)
//
// BM_namescan: what an index search costs in the service before its paths are made.
//
// A lookup outside a walk is a read transaction of its own (locks, the journal check), so it
// costs far more than one inside a walk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/index/db.h"
#include "engine/index/names.h"
#include "engine/search/indexsearch.h"
#include "engine/search/matcher.h"

namespace {

namespace fs = std::filesystem;

// splitmix64: the same rows on every machine.
struct sequence {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

std::u16string ascii(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// Names shaped like a volume's: pictures, documents, sources, cache files, some non-Latin.
std::u16string makename(sequence& r) {
  char buf[96];
  switch (r.below(6)) {
    case 0:
      snprintf(buf, sizeof buf, "IMG_%04u.JPG", unsigned(r.below(10000)));
      return ascii(buf);
    case 1:
      snprintf(buf, sizeof buf, "PXL_2019%02u%02u_%06u.jpg", unsigned(1 + r.below(12)),
               unsigned(1 + r.below(28)), unsigned(r.below(240000)));
      return ascii(buf);
    case 2: {
      static const char* words[] = {"Quarterly review", "invoice", "Notes",
                                    "report",           "Budget",  "meeting minutes"};
      static const char* exts[] = {"docx", "pdf", "xlsx", "txt"};
      snprintf(buf, sizeof buf, "%s %04u-%02u-%02u.%s", words[r.below(6)],
               unsigned(2012 + r.below(13)), unsigned(1 + r.below(12)), unsigned(1 + r.below(28)),
               exts[r.below(4)]);
      return ascii(buf);
    }
    case 3: {
      static const char* stems[] = {"parser", "volume", "matcher", "index", "journal", "reader"};
      static const char* exts[] = {"cpp", "h", "py", "o"};
      snprintf(buf, sizeof buf, "%s_%u.%s", stems[r.below(6)], unsigned(r.below(500)),
               exts[r.below(4)]);
      return ascii(buf);
    }
    case 4:
      snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r.next()));
      return ascii(buf);
    default: {
      std::u16string n = u"文件";
      n += ascii(std::to_string(r.below(100000)));
      return n + u".txt";
    }
  }
}

constexpr uint64_t firstreference = 64;  // records below are the system's
constexpr uint64_t perfolder = 500;

std::vector<indexes::indexentry> makerows(size_t n) {
  sequence r{1};
  std::vector<indexes::indexentry> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t ref = firstreference + i;
    indexes::indexentry e;
    e.reference = ref;
    e.parent = firstreference + (i / perfolder) * perfolder;  // the folder's own record
    // FILETIMEs between 2012 and 2024
    e.lastmodified = 129700000000000000ull + r.below(3800000000000000ull);
    e.size = r.below(4) == 0 ? 0 : r.below(8u << 20);
    e.name = makename(r);
    rows.push_back(std::move(e));
  }
  return rows;
}

fs::path benchfile() {
  const char* tmp = getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") /
         ("nvindex_bench." + std::to_string(getpid()) + ".db");
}

void removefile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  fs::remove(p.string() + "-journal", ec);
}

// A whole build: init, the load in one transaction, write-through, the indexes, close.
void BM_build(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const std::vector<indexes::indexentry> rows = makerows(n);
  const fs::path p = benchfile();
  double load = 0, indexes = 0;
  uintmax_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    removefile(p);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    indexes::db d;
    if (!d.init(p.string()).ok() || !d.created()) {
      state.SkipWithError("init did not create the database");
      break;
    }
    d.begintran();
    for (const indexes::indexentry& e : rows) d.insert(e);
    d.flush();
    d.endtran();
    auto t1 = std::chrono::steady_clock::now();
    d.buildix();
    d.update(1);
    d.deinit();
    auto t2 = std::chrono::steady_clock::now();
    load += std::chrono::duration<double>(t1 - t0).count();
    indexes += std::chrono::duration<double>(t2 - t1).count();
    state.PauseTiming();
    bytes = fs::file_size(p);
    state.ResumeTiming();
  }
  double iterations = double(state.iterations());
  state.counters["load_s"] = load / iterations;
  state.counters["indexes_s"] = indexes / iterations;
  state.counters["file_MiB"] = double(bytes) / (1 << 20);
  state.counters["bytes_per_entry"] = double(bytes) / double(n);
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
  removefile(p);
}
BENCHMARK(BM_build)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1);

// A complete index of n rows, built once for the read benchmarks.
class built {
 public:
  explicit built(size_t n) : path_(benchfile()) {
    removefile(path_);
    indexes::db d;
    d.init(path_.string());
    d.begintran();
    for (const indexes::indexentry& e : makerows(n)) d.insert(e);
    d.flush();
    d.endtran();
    d.buildix();
    d.deinit();
  }
  ~built() { removefile(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every row handed out, as a search that matches names in its own code reads them.
void BM_walk(benchmark::State& state) {
  built b(size_t(state.range(0)));
  indexes::db d;
  d.init(b.path().string());
  d.flush();
  size_t seen = 0;
  for (auto _ : state) {
    seen = 0;
    d.query([&](const indexes::indexentry& e) {
      seen += e.name.size() > 0;
      return true;
    });
  }
  if (seen != size_t(state.range(0))) state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_walk)->Arg(1000000)->Unit(benchmark::kMillisecond);

// One row by reference: a step of rebuilding a path through parent.
void BM_lookup(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  built b(n);
  indexes::db d;
  d.init(b.path().string());
  sequence r{7};
  indexes::indexentry e;
  size_t found = 0;
  for (auto _ : state) found += d.lookup(firstreference + r.below(n), e).ok();
  if (found != size_t(state.iterations())) state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_lookup)->Arg(1000000);

// The same inside a walk, whose read the lookups share: how a search rebuilds its hits' paths.
void BM_lookupinwalk(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  constexpr int perwalk = 10000;
  built b(n);
  indexes::db d;
  d.init(b.path().string());
  sequence r{7};
  indexes::indexentry e;
  size_t found = 0;
  for (auto _ : state) {
    d.query([&](const indexes::indexentry&) {
      for (int i = 0; i < perwalk; ++i) found += d.lookup(firstreference + r.below(n), e).ok();
      return false;
    });
  }
  if (found != size_t(state.iterations()) * perwalk) state.SkipWithError("rows missing");
  state.SetItemsProcessed(int64_t(state.iterations()) * perwalk);
}
BENCHMARK(BM_lookupinwalk)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The index search's scan of the names held in memory: a million names, as a service holds
// them for one open index, searched as nvfind --index does (the paths left out).
const indexes::nametable& names() {
  static indexes::nametable* table = [] {
    auto* t = new indexes::nametable;
    for (const indexes::indexentry& e : makerows(1000000))
      t->add(e.reference, e.parent, int64_t(e.lastmodified), e.size, e.name);
    return t;
  }();
  return *table;
}

void BM_namescan(benchmark::State& state, std::u16string pattern, int32_t flags) {
  const indexes::nametable& t = names();
  std::unique_ptr<search::widesearch> test = search::choosename(flags, pattern).matcher;
  const search::literalkey key = search::keyof(pattern, flags);
  size_t found = 0;
  for (auto _ : state) found = search::matching(t, test.get(), key, nullptr).size();
  state.counters["found"] = double(found);
  state.counters["names/s"] =
      benchmark::Counter(double(t.count()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["table MiB"] = double(t.bytes()) / (1 << 20);
}
BENCHMARK_CAPTURE(BM_namescan, rare, std::u16string(u"journal_49.py"), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_namescan, frequent, std::u16string(u"invoice"), 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_namescan, wildcard, std::u16string(u"IMG_12*.JPG"), search::flagwildcard)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_namescan, regex, std::u16string(u"^pxl_2019(01|02)"), search::flagregex)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

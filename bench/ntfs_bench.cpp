// Per-call costs of the NTFS hot paths: the update sequence, the attribute walk, run-list
// decoding and VCN lookups, and path building with a warm directory cache. The records are read
// out of the committed fixture image (tests/data/fixture.ntfs.zst, decompressed with the zstd
// program into a private folder at start), so they are what mkntfs and ntfs-3g write.
//
// chunk/* parse one whole 1 MiB chunk of records as a scan does, without its read: the records
// of NV_CHUNK_IMAGE when set (a chunk from the middle of its $MFT: the bench image of
// bench/mkbench is the realistic case), else of a volume of 20,000 records written by mkmft
// (beside this program).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/ntfs/attributes.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/paths.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/record.h"
#include "engine/ntfs/runs.h"
#include "engine/ntfs/volume.h"
#include "engine/runtime/pool.h"
#include "engine/search/mftsearch.h"

#ifndef NV_SOURCE_DIR
#define NV_SOURCE_DIR "."
#endif

namespace {

// Records of the fixture image (see tests/data/README.md).
constexpr uint64_t plainfile = 75;    // docs/notes.txt: $STANDARD_INFORMATION, $FILE_NAME, $DATA
constexpr uint64_t fragmented = 162;  // fragmented/fragmented.bin: 17 runs, negative deltas
constexpr uint64_t manyruns = 146;    // sparse/many runs.bin: ~255 runs with holes in the base

// A file that a shell command makes in a private folder; file and folder go at exit. command
// gets the file's path.
struct scratchfile {
  std::string dir, path, why;
  scratchfile(const std::string& name,
              const std::function<std::string(const std::string&)>& command,
              const std::string& failure) {
    char folder[] = "/tmp/nv-ntfsbench-XXXXXX";
    if (!mkdtemp(folder)) {
      why = "no temporary folder";
      return;
    }
    dir = folder;
    const std::string out = dir + "/" + name;
    if (std::system(command(out).c_str()) != 0) {
      why = failure;
      unlink(out.c_str());
      return;
    }
    path = out;
  }
  ~scratchfile() {
    if (!path.empty()) unlink(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }
};

// An NTFS image opened and its $MFT loaded; volume is null, and why says why, when it failed.
struct loadedvolume {
  ntfs::volumeptr source;
  std::unique_ptr<ntfs::ntfsvolume> volume;  // destroyed before its source
  std::string why;

  void open(const std::string& path, ntfs::caching how) {
    ntfs::openedvolume o = ntfs::opensource(path, how);
    source = std::move(o.reader);
    if (!source) {
      why = path + ": " + o.result.message();
      return;
    }
    std::optional<ntfs::ntfsgeometry> g = ntfs::parsebootsector(ntfs::readbootsector(source.get()));
    if (!g) {
      why = path + " does not open as NTFS";
      return;
    }
    volume = std::make_unique<ntfs::ntfsvolume>(*g, source.get(), u"C:");
    if (!volume->load().ok()) {
      why = path + ": the $MFT does not load";
      volume.reset();
    }
  }

  // A record as stored, update sequence still in place, into out (recordsize bytes).
  bool rawrecord(uint64_t number, uint8_t* out) const {
    const uint32_t rs = volume->recordsize(), cs = volume->clustersize();
    const uint64_t offset = number * rs;
    const uint64_t lcn = ntfs::lcnof(volume->mftruns(), offset / cs);
    return lcn != ntfs::run::hole && source->read(out, rs, lcn * cs + offset % cs) == rs;
  }
};

// The fixture image, decompressed once.
struct fixturevolume : loadedvolume {
  scratchfile file;

  fixturevolume()
      : file(
            "fixture.ntfs",
            [](const std::string& out) {
              return "zstd -d -q -f -o '" + out + "' '" + source() + "' 2>/dev/null";
            },
            "zstd missing or failing on " + source()) {
    if (file.path.empty()) {
      why = file.why;
      return;
    }
    open(file.path, ntfs::caching::direct);
  }
  static std::string source() {
    const char* env = std::getenv("NV_SOURCE");
    return std::string(env && *env ? env : NV_SOURCE_DIR) + "/tests/data/fixture.ntfs.zst";
  }

  // A record as stored, update sequence still in place.
  std::vector<uint8_t> raw(uint64_t number) const {
    std::vector<uint8_t> out(volume->recordsize());
    if (!rawrecord(number, out.data())) return {};
    return out;
  }
  // A record fixed up.
  std::vector<uint8_t> record(uint64_t number) const {
    std::vector<uint8_t> out(volume->recordsize());
    if (!ntfs::readrecord(*volume, number, out).ok()) return {};
    return out;
  }
};

fixturevolume& fixture() {
  static fixturevolume f;
  return f;
}

// The fixture, or false after telling the benchmark why not.
bool ready(benchmark::State& state) {
  if (fixture().volume) return true;
  state.SkipWithError(fixture().why.c_str());
  return false;
}

// The unnamed $DATA of a record, or nothing; rec must outlive it.
std::optional<ntfs::attributes::attribute> dataof(const std::vector<uint8_t>& rec) {
  if (rec.empty()) return std::nullopt;
  return ntfs::attributes::get(rec).find(ntfs::typecode::data, u"");
}

void applyfixupsrecord(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<uint8_t> raw = fixture().raw(plainfile);
  std::vector<uint8_t> work(raw.size());
  if (raw.empty()) return state.SkipWithError("record unreadable");
  std::memcpy(work.data(), raw.data(), raw.size());
  if (!ntfs::applyfixups(work) || work == raw)
    return state.SkipWithError("no update sequence to fix");
  // The copy puts the sequence numbers back each time; it is part of the measured cost.
  for (auto _ : state) {
    std::memcpy(work.data(), raw.data(), raw.size());
    bool fixed = ntfs::applyfixups(work);
    benchmark::DoNotOptimize(fixed);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(raw.size()));
}
BENCHMARK(applyfixupsrecord)->Name("applyfixups/1KiB");

void attributesget(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<uint8_t> rec = fixture().record(plainfile);
  for (auto _ : state) {
    ntfs::attributemap map = ntfs::attributes::get(rec);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(attributesget)->Name("attributes::get");

// What the enumeration does per record: one walk that picks the name and the unnamed $DATA.
void attributeswalk(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<uint8_t> rec = fixture().record(plainfile);
  for (auto _ : state) {
    ntfs::attributemap map = ntfs::attributes::get(rec);
    ntfs::names::filename chosen, next;
    bool have = false;
    std::optional<ntfs::attributes::attribute> data;
    for (const ntfs::attributes::attribute& a : map) {
      if (a.type == ntfs::typecode::filename && !a.nonresident &&
          ntfs::names::decode(a.value, next)) {
        if (!have || ntfs::names::prefer(chosen, next)) chosen = next;
        have = true;
      } else if (a.type == ntfs::typecode::data && !a.named() && !data) {
        data = a;
      }
    }
    benchmark::DoNotOptimize(chosen);
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(attributeswalk)->Name("attributes::get+walk");

// The same through the lookups: ntfs::names::choose and find($DATA, u"").
void attributesfind(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<uint8_t> rec = fixture().record(plainfile);
  ntfs::names::filename probe;
  if (rec.empty() || !ntfs::names::choose(ntfs::attributes::get(rec), probe) || !dataof(rec))
    return state.SkipWithError("record without a name or $DATA");
  for (auto _ : state) {
    ntfs::attributemap map = ntfs::attributes::get(rec);
    ntfs::names::filename chosen;
    bool named = ntfs::names::choose(map, chosen);
    std::optional<ntfs::attributes::attribute> data = map.find(ntfs::typecode::data, u"");
    benchmark::DoNotOptimize(named);
    benchmark::DoNotOptimize(chosen);
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(attributesfind)->Name("attributes::get+find");

void dataruns(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<uint8_t> rec = fixture().record(uint64_t(state.range(0)));
  std::optional<ntfs::attributes::attribute> a = dataof(rec);
  ntfs::runmap map;
  if (!a || !ntfs::dataruns(*a, map)) return state.SkipWithError("no run list");
  for (auto _ : state) {
    bool ok = ntfs::dataruns(*a, map);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(map.size()) + " runs");
}
BENCHMARK(dataruns)->Name("mft::dataruns")->Arg(fragmented)->Arg(manyruns);

void decoderuns(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<uint8_t> rec = fixture().record(uint64_t(state.range(0)));
  std::optional<ntfs::attributes::attribute> a = dataof(rec);
  if (!a || !a->nonresident) return state.SkipWithError("no run list");
  ntfs::runmap map;
  for (auto _ : state) {
    bool ok = ntfs::decoderuns(a->runlist, a->firstvcn, a->lastvcn, map);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(map.size()) + " runs");
}
BENCHMARK(decoderuns)->Name("mft::decoderuns")->Arg(fragmented)->Arg(manyruns);

// One lookup per item, the VCNs spread over the whole map.
void lcnoflookup(benchmark::State& state) {
  if (!ready(state)) return;
  std::vector<uint8_t> rec = fixture().record(uint64_t(state.range(0)));
  std::optional<ntfs::attributes::attribute> a = dataof(rec);
  ntfs::runmap map;
  if (!a || !ntfs::dataruns(*a, map) || map.empty()) return state.SkipWithError("no run list");
  const uint64_t first = map.firstvcn(), span = map.endvcn() - first;
  uint64_t step = 0;
  for (auto _ : state) {
    uint64_t lcn = ntfs::lcnof(map, first + step % span);
    benchmark::DoNotOptimize(lcn);
    step += 7919;  // a prime stride: consecutive lookups land in different runs
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(map.size()) + " runs");
}
BENCHMARK(lcnoflookup)->Name("lcnof")->Arg(fragmented)->Arg(manyruns);

// Full paths of every named base record in use, the directory cache filled beforehand.
void construct(benchmark::State& state) {
  if (!ready(state)) return;
  ntfs::ntfsvolume& v = *fixture().volume;
  std::vector<std::vector<uint8_t>> records;  // the names point into these
  std::vector<ntfs::names::filename> names;
  for (uint64_t n = 24; n < v.records(); ++n) {
    std::vector<uint8_t> rec = fixture().record(n);
    ntfs::recordheader h;
    if (rec.empty() || !ntfs::header(rec, h) || !h.isfile() || !h.inuse() || !h.isbase()) continue;
    ntfs::names::filename f;
    if (!ntfs::names::choose(ntfs::attributes::get(rec), f)) continue;
    records.push_back(std::move(rec));
    names.push_back(f);  // the span stays valid: moving a vector keeps its buffer
  }
  if (names.empty()) return state.SkipWithError("no named records");
  std::u16string path;
  uint64_t parent = 0;
  size_t longest = 0;
  for (const ntfs::names::filename& f : names) {
    ntfs::construct(v, f, path, parent);
    longest = std::max(longest, path.size());
  }
  size_t i = 0;
  for (auto _ : state) {
    ntfs::construct(v, names[i], path, parent);
    benchmark::DoNotOptimize(path.data());
    if (++i == names.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(names.size()) + " files, longest " + std::to_string(longest) +
                 " units");
}
BENCHMARK(construct)->Name("mft::construct/warm");

// One 1 MiB chunk of raw records and the volume they come from.
struct chunkvolume : loadedvolume {
  std::optional<scratchfile> made;  // mkmft's volume, without NV_CHUNK_IMAGE
  std::vector<uint8_t> raw;
  uint64_t first = 0;
  std::string label;

  chunkvolume() {
    std::string path;
    if (const char* env = std::getenv("NV_CHUNK_IMAGE"); env && *env) {
      path = env;
    } else {
      char self[4096];
      ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
      if (n <= 0) {
        why = "cannot find mkmft";
        return;
      }
      std::string bin(self, size_t(n));
      bin.resize(bin.rfind('/') + 1);
      made.emplace(
          "synthetic.ntfs",
          [&bin](const std::string& out) {
            return "'" + bin + "mkmft' '" + out + "' 20000 >/dev/null 2>&1";
          },
          "mkmft failed");
      if (made->path.empty()) {
        why = made->why;
        return;
      }
      path = made->path;
    }
    open(path, ntfs::caching::cached);
    if (!volume) return;
    const uint32_t rs = volume->recordsize();
    const uint64_t count = runtime::pool::chunksize / rs;
    if (volume->records() < 24 + count) {
      why = path + " holds fewer records than a chunk";
      volume.reset();
      return;
    }
    first = std::max<uint64_t>(24, volume->records() / 2 - count / 2);
    raw.resize(count * rs);
    for (uint64_t i = 0; i < count; ++i) {
      if (!rawrecord(first + i, raw.data() + i * rs)) {
        why = path + ": a record of the chunk is unreadable";
        volume.reset();
        return;
      }
    }
    label = std::to_string(count) + " records from " + std::to_string(first);
  }
};

chunkvolume& chunkfixture() {
  static chunkvolume c;
  return c;
}

// The chunk benchmarks parse on one thread.
struct tally {
  uint64_t results = 0;
  uint64_t units = 0;
};
tally counted;

void countresult(platform::completionport*, uint64_t, int64_t, int64_t, int64_t, int32_t,
                 std::u16string_view path, int64_t) {
  ++counted.results;
  counted.units += path.size();
}

void countreused(platform::completionport* port, uint64_t serial, int64_t entry, int64_t parent,
                 int64_t time, int32_t at, std::u16string_view path, int64_t size, int32_t) {
  countresult(port, serial, entry, parent, time, at, path, size);
}

// A name test that refuses every name at no cost: what a name search costs beside its matcher.
struct refuseall final : ntfs::recordtest {
  bool testsnames() const override { return true; }
  bool passes(std::u16string_view name) const override {
    benchmark::DoNotOptimize(name.data());
    return false;
  }
  bool testscontent() const override { return false; }
  std::unique_ptr<ntfs::contenttest> content() const override { return nullptr; }
};

// One chunk parsed per iteration; the copy that puts the update sequences back is not timed.
// flags are the search's (search::flagdeleted), pattern its name pattern ("" for every file;
// null for a test that refuses every name without a matcher).
void chunkparse(benchmark::State& state, int32_t flags, const char16_t* pattern) {
  chunkvolume& c = chunkfixture();
  if (!c.volume) return state.SkipWithError(c.why.c_str());
  search::patterntest test;
  refuseall refuse;
  if (pattern && !test.compile(flags, pattern, "").ok()) return state.SkipWithError("pattern");
  ntfs::findrequest q;
  q.test = pattern ? static_cast<const ntfs::recordtest*>(&test) : &refuse;
  q.deleted = flags & search::flagdeleted;
  q.entrycallback = countresult;
  // With flagreuse, as a deleted listing that shows the share does: the $Bitmap is read once per
  // scan, so here once, untimed; each result then costs its clusters' bits.
  ntfs::bitmap::clustermap clusters;
  if (flags & search::flagreuse) {
    if (!ntfs::bitmap::load(*c.volume, clusters).ok()) return state.SkipWithError("$Bitmap");
    q.clusters = &clusters;
    q.reusedcallback = countreused;
  }
  std::vector<uint8_t> work(c.raw.size());
  // The first parse fills the path cache, as the first chunks of a scan do.
  std::memcpy(work.data(), c.raw.data(), work.size());
  ntfs::parsechunk(*c.volume, q, work, c.first);
  counted.results = 0;
  counted.units = 0;
  const uint64_t records = c.raw.size() / c.volume->recordsize();
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), c.raw.data(), work.size());
    state.ResumeTiming();
    status s = ntfs::parsechunk(*c.volume, q, work, c.first);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(records));
  const double iterations = double(state.iterations());
  state.counters["per_record"] = benchmark::Counter(
      double(records) * iterations, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["results"] = double(counted.results) / iterations;
  state.SetLabel(c.label);
}
BENCHMARK_CAPTURE(chunkparse, all, 0, u"")->Name("chunk/all")->UseRealTime();
BENCHMARK_CAPTURE(chunkparse, rare, 0, u"quixotry")->Name("chunk/rare name")->UseRealTime();
BENCHMARK_CAPTURE(chunkparse, rareglob, 4, u"*quixotry*")
    ->Name("chunk/rare wildcard")
    ->UseRealTime();
BENCHMARK_CAPTURE(chunkparse, refused, 0, nullptr)->Name("chunk/no name passes")->UseRealTime();
BENCHMARK_CAPTURE(chunkparse, deleted, search::flagdeleted, u"")
    ->Name("chunk/deleted")
    ->UseRealTime();
BENCHMARK_CAPTURE(chunkparse, deletedreused, search::flagdeleted | search::flagreuse, u"")
    ->Name("chunk/deleted reused")
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// mftscan IMAGE [--deleted] [--regex] [--content TEXT] [--quiet] [PATTERN]
//
// Runs the MFT enumeration in this process on an NTFS image or device, as a search does: its
// own memory pool and thread pool, results taken off the search port by the same forwarding
// loop the service runs.
// Prints the full path of each result on standard output, then the count, the records of the
// $MFT and the records per second on standard error. PATTERN is a wildcard pattern when it
// holds '*' or '?', a literal text otherwise, a regular expression with --regex.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/volume.h"
#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"
#include "engine/search/mftsearch.h"
#include "engine/search/stream.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace {

// Takes the search's messages as the service's forwarding does, and prints each result's path.
struct printer : search::forwarder {
  explicit printer(bool quiet) : quiet(quiet) {}
  bool onresult(const search::message& m) override {
    if (m.length == 0) return true;  // progress: every result has a path
    ++found;
    if (!quiet) {
      text::appendutf8(m.path(), lines);
      lines += '\n';
      if (lines.size() >= (1 << 20)) flush();
    }
    return true;
  }
  bool onprogress(int64_t, int64_t) override { return true; }
  void flush() {
    fwrite(lines.data(), 1, lines.size(), stdout);
    lines.clear();
  }
  bool quiet;
  uint64_t found = 0;
  std::string lines;
};

int usage() {
  fprintf(stderr,
          "usage: mftscan IMAGE [--deleted] [--regex] [--content TEXT] [--quiet] [PATTERN]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image, pattern, content;
  bool deleted = false, regex = false, quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--deleted") {
      deleted = true;
    } else if (a == "--regex") {
      regex = true;
    } else if (a == "--quiet") {
      quiet = true;
    } else if (a == "--content" && i + 1 < argc) {
      content = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else if (image.empty()) {
      image = a;
    } else if (pattern.empty()) {
      pattern = a;
    } else {
      return usage();
    }
  }
  if (image.empty()) return usage();

  // As the service sizes its pool: by the processors this process may run on.
  uint32_t cpus = platform::processors();
  runtime::pool::init(/*min=*/8, /*max=*/40);
  runtime::threadpool::init(std::min(64u, 2 * cpus));

  int rc = 0;
  {
    // Read as the service would read the same source (see "ReadCache").
    ntfs::openedvolume o = ntfs::openreading(image);
    ntfs::volumeptr r = std::move(o.reader);
    if (!r) {
      fprintf(stderr, "mftscan: cannot open %s: %s\n", image.c_str(), o.result.message().c_str());
      rc = 1;
    }
    std::optional<ntfs::ntfsgeometry> g;
    if (r) g = ntfs::parsebootsector(ntfs::readbootsector(r.get()));
    if (r && !g) {
      fprintf(stderr, "mftscan: %s is not an NTFS volume\n", image.c_str());
      rc = 1;
    }
    const int32_t flags = (deleted ? search::flagdeleted : 0) |
                          (regex                                              ? search::flagregex
                           : pattern.find_first_of("*?") != std::string::npos ? search::flagwildcard
                                                                              : 0);
    search::patterntest test;
    status compiled = test.compile(flags, text::toutf16(pattern), content);
    if (g && !compiled.ok()) {
      fprintf(stderr, "mftscan: %s\n", compiled.message().c_str());
      rc = 1;
    } else if (g) {
      ntfs::ntfsvolume v(*g, r.get(), u"C:");
      v.load();
      auto start = std::chrono::steady_clock::now();
      printer out(quiet);
      ntfs::findrequest q = search::searchrequest(test, flags, &out.cancel);
      search::forward(out, /*mode=*/0, "mftscan",
                      [&](platform::completionport& port) { ntfs::findfiles(v, &port, q); });
      out.flush();
      const uint64_t found = out.found;
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      fflush(stdout);
      fprintf(stderr, "%llu found, %llu records in %.3f s, %.0f records/s\n",
              static_cast<unsigned long long>(found), static_cast<unsigned long long>(v.records()),
              seconds, seconds > 0 ? double(v.records()) / seconds : 0.0);
    }
  }
  runtime::threadpool::deinit();
  runtime::pool::deinit();
  return rc;
}

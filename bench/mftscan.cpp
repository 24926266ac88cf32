// mftscan IMAGE [--deleted] [--regex] [--content TEXT] [--quiet] [PATTERN]
//
// Runs the MFT enumeration in this process on an NTFS image or device, as a search does: its
// own memory pool and thread pool, results posted to a search port and taken off it here.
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

#include "engine/ntfs/mft.h"
#include "engine/runtime/pool.h"
#include "engine/runtime/threadpool.h"
#include "engine/search/stream.h"
#include "platform/text.h"

namespace {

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

  uint32_t cpus = std::max(1u, std::thread::hardware_concurrency());
  memory::pool::init(/*min=*/8, /*max=*/40);
  threadpool::init(std::min(64u, 2 * cpus));

  int rc = 0;
  {
    volumeptr r = opensource(image);
    if (!r) {
      fprintf(stderr, "mftscan: cannot open %s\n", image.c_str());
      rc = 1;
    }
    std::optional<ntfsgeometry> g;
    if (r) g = parsebootsector(readbootsector(r.get()));
    if (r && !g) {
      fprintf(stderr, "mftscan: %s is not an NTFS volume\n", image.c_str());
      rc = 1;
    }
    if (g) {
      ntfsvolume v(*g, r.get(), u"C:");
      v.load();
      findrequest q;
      q.name = text::toutf16(pattern);
      q.content = content;
      q.flags = (deleted ? search::flagdeleted : 0) |
                (regex                                              ? search::flagregex
                 : pattern.find_first_of("*?") != std::string::npos ? search::flagwildcard
                                                                    : 0);
      q.startcallback = search::posttotal;
      q.chunkcallback = search::poststep;
      q.entrycallback = search::postresult;
      q.cancelcheck = search::iscancelled;

      platform::completionport port;
      auto start = std::chrono::steady_clock::now();
      std::thread worker([&] { mft::findfiles(v, &port, q); });
      uint64_t found = 0;
      std::string lines;
      constexpr size_t batch = 256;
      platform::packet taken[batch];
      bool ended = false;
      while (!ended) {
        size_t n = port.getmany(taken, batch);
        if (n == 0) break;
        for (size_t i = 0; i < n; ++i) {
          if (taken[i].key == search::keyend) {
            ended = true;
            continue;
          }
          auto* m = static_cast<search::message*>(taken[i].context);
          if (taken[i].key == search::keyresult) {
            ++found;
            if (!quiet) {
              text::appendutf8(m->path(), lines);
              lines += '\n';
            }
          }
          search::message::free(m);
        }
        if (lines.size() >= (1 << 20) || ended) {
          fwrite(lines.data(), 1, lines.size(), stdout);
          lines.clear();
        }
      }
      worker.join();
      v.wait();
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      fflush(stdout);
      fprintf(stderr, "%llu found, %llu records in %.3f s, %.0f records/s\n",
              static_cast<unsigned long long>(found), static_cast<unsigned long long>(v.records()),
              seconds, seconds > 0 ? double(v.records()) / seconds : 0.0);
      v.release();
    }
  }
  threadpool::deinit();
  memory::pool::deinit();
  return rc;
}

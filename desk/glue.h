// The client's side of the service's calls: the search's callbacks turned into rows and
// progress, and the call's state.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "rpc/searchservice.h"

namespace results {
class store;
}

namespace glue {

// The search call's state, changed only by exchange: idle, searching, or a stop on its way.
enum searchstate : int { idle = 0, searching = 1, cancelling = 2 };

// Progress as the service reports it, read by the window's timer. The total is clamped to
// 2^31 - 1 as the progress bar takes it.
struct progress {
  std::atomic<int32_t> total{0};
  std::atomic<int64_t> done{0};
  std::atomic<bool> ended{false};  // the end marker arrived: the bar is full
  void reset() {
    total = 0;
    done = 0;
    ended = false;
  }
};

// The routines of one search call, on the search thread: a start message sets the total, a
// step advances it, the end marker (of onresult, or 0 and 0 through onprogress) fills the bar
// and ends the search state; every other row is a found file for the store.
class searchroutines : public searchservice::routines {
 public:
  searchroutines(results::store& s, progress& p, std::atomic<int>& state)
      : store_(s), progress_(p), state_(state) {}
  bool onresult(const searchservice::result& r) override;
  bool onprogress(int64_t step, int64_t total) override;
  // The store refused a row (it is full): the rows from then on were dropped.
  bool full() const { return full_; }

 private:
  void settotal(int64_t total);
  void advance(int64_t step);
  void end();
  results::store& store_;
  progress& progress_;
  std::atomic<int>& state_;
  bool full_ = false;
};

// The kind flags a search sends for the window's pattern kind (0 literal, flagregex,
// flagwildcard): a wildcard pattern without '*' or '?' is a word, which a person means to find
// inside names, so it goes as literal text ("contains"), not as one whole name.
int32_t kindof(int32_t engine, std::u16string_view name);

// The text of a failure code of a call (errors.h), for the error boxes: string 118 when nothing
// listens, 146 or 147 when the service refused the call for its limits (the user's, or all
// calls), else string 119 with the code.
QString callerror(uint32_t code);

// The reason text (strings 135-140) of a search or recover result other than 0 and 1.
QString resulttext(int32_t result);

}  // namespace glue

/*
 * Turns what the service reports during a search into stored rows and progress numbers, and its
 * codes into texts. Both callbacks lead to settotal, advance and end, which write the atomics
 * shared with the window; only rows that are no marker reach the store. The free functions keep no
 * state of their own.
 */
#include "desk/glue.h"

#include <algorithm>

#include "desk/lang.h"
#include "desk/results.h"
#include "rpc/errors.h"

namespace glue {

namespace {
constexpr int64_t maxtotal = INT32_MAX;
}

// A total of 5000000000 becomes 2147483647 and a negative one 0; each new total restarts the
// count.
void searchroutines::settotal(int64_t total) {
  progress_.total = int32_t(std::clamp<int64_t>(total, 0, maxtotal));
  progress_.done = 0;
}

void searchroutines::advance(int64_t step) {
  progress_.done += std::clamp<int64_t>(step, 0, maxtotal);
}

// The state goes idle last, so a thread that sees idle finds the bar already full. The exchange
// also ends a pending cancel.
void searchroutines::end() {
  progress_.done = progress_.total.load();
  progress_.ended = true;
  state_.exchange(idle);
}

bool searchroutines::onresult(const searchservice::result& r) {
  if (searchservice::isend(r)) {
    end();
    return true;
  }
  // A start message has a total and nothing else; the rows were cleared when the search was
  // started, before this thread made the call, so only the total is new here.
  if (searchservice::isprogress(r)) {
    if (r.total != 0)
      settotal(r.total);
    else
      advance(r.step);
    return true;
  }
  // Tested only after the markers, so progress and the end still count once the store is full.
  if (full_) return true;
  // An offset outside the path is pulled in: -1 gives 0, and 12 in a path of 10 units gives 10.
  size_t offset = std::min<size_t>(size_t(std::max(r.nameoffset, 0)), r.path.size());
  if (store_.add(r.entry, r.time, uint64_t(r.size), r.path, uint32_t(offset), r.reused) == 0)
    full_ = true;
  return true;
}

bool searchroutines::onprogress(int64_t step, int64_t total) {
  // Only the low 32 bits count, read as unsigned: a step of -1 becomes 4294967295, which advance
  // cuts to 2147483647.
  const int64_t a = step & 0xFFFFFFFF, b = total & 0xFFFFFFFF;
  if (a == 0 && b != 0)
    settotal(b);
  else if (a != 0 && b == 0)
    advance(a);
  else
    end();
  return true;
}

int32_t kindof(int32_t engine, std::u16string_view name) {
  // With the wildcard engine, "report" gives 0 while "*.txt" keeps the flag.
  if (engine == searchservice::flagwildcard &&
      name.find_first_of(u"*?") == std::u16string_view::npos)
    return 0;
  return engine;
}

QString callerror(uint32_t code) {
  if (code == rpc::errserverunavailable) return lang::text(118);
  if (code == rpc::errtoomanyofyours) return lang::text(147);
  if (code == rpc::errservertoobusy) return lang::text(148);
  return lang::text(119).arg(code);
}

QString resulttext(int32_t result) {
  switch (result) {
    case searchservice::resultbadargument:
      return lang::text(135);
    case searchservice::resultnodrive:
      return lang::text(136);
    case searchservice::resultunreadable:
      return lang::text(137);
    case searchservice::resultnorecord:
      return lang::text(138);
    case searchservice::resultnotfile:
      return lang::text(139);
    case searchservice::resultencrypted:
      return lang::text(143);
    case searchservice::resulttoolarge:
      return lang::text(144);
    case searchservice::resultunmatched:
      return lang::text(145);
    case searchservice::resultoverbudget:
      return lang::text(149);
    default:
      return lang::text(140);
  }
}

}  // namespace glue

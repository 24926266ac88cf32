// What a call could not read is that call's own: two enumerations at once on one loaded volume,
// one over a file whose clusters cannot be read and one over a whole file, each report their
// own failures, whichever of them meets its file first and whichever ends first.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/memvolume_test.h"
#include "engine/ntfs/poolenv_test.h"

namespace ntfs {

namespace {

using namespace std::chrono_literals;

// The order the two calls keep: the held one waits inside its content test, once it has its
// file's first piece, until the other call has ended.
struct gate {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;   // the held call has its file's first piece
  bool other = false;  // the other call has ended
  bool timedout = false;

  void hold() {
    std::unique_lock l(m);
    held = true;
    cv.notify_all();
    if (!cv.wait_for(l, 10s, [&] { return other; })) timedout = true;
  }
  bool waitheld() {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return held; });
  }
  void release() {
    std::lock_guard l(m);
    other = true;
    cv.notify_all();
  }
};

class holding : public contenttest {
 public:
  explicit holding(gate* g) : gate_(g) {}
  bool take(const uint8_t*, uint32_t) override {
    if (gate_) gate_->hold();
    gate_ = nullptr;
    return true;
  }

 private:
  gate* gate_;
};

// One file by its name, its content taken whole; with a gate, held at its first piece.
class onefile : public recordtest {
 public:
  onefile(std::u16string name, gate* g) : name_(std::move(name)), gate_(g) {}
  bool testsnames() const override { return true; }
  bool passes(std::u16string_view name) const override { return name == name_; }
  bool testscontent() const override { return true; }
  std::unique_ptr<contenttest> content() const override { return std::make_unique<holding>(gate_); }

 private:
  std::u16string name_;
  gate* gate_;
};

TEST(scanstate, EachOfTwoEnumerationsOnOneVolumeReportsItsOwnFailures) {
  memvol::memvolume m;
  m.put(30, memvol::datafile(u"whole.bin", {{1, 300}}, 4096));
  m.put(31, memvol::datafile(u"damaged.bin", {{1, 200}}, 4096));
  m.reader.failfrom = 200 * 4096;
  m.reader.failto = 201 * 4096;
  const status whole = status::fine();
  const status damaged(statuscode::unreadable, "1 content reads failed");
  for (const bool holdwhole : {true, false}) {
    SCOPED_TRACE(holdwhole ? "the whole file's call held" : "the damaged file's call held");
    std::unique_ptr<ntfsvolume> v = m.open();
    gate g;
    onefile heldtest(holdwhole ? u"whole.bin" : u"damaged.bin", &g);
    onefile othertest(holdwhole ? u"damaged.bin" : u"whole.bin", nullptr);
    findrequest heldrequest, otherrequest;
    heldrequest.test = &heldtest;
    otherrequest.test = &othertest;
    status held;
    std::thread t([&] { held = ntfs::findfiles(*v, nullptr, heldrequest); });
    ASSERT_TRUE(g.waitheld());
    const status other = ntfs::findfiles(*v, nullptr, otherrequest);
    g.release();
    t.join();
    EXPECT_FALSE(g.timedout);
    const status& heldwants = holdwhole ? whole : damaged;
    const status& otherwants = holdwhole ? damaged : whole;
    EXPECT_EQ(held.code(), heldwants.code()) << held.message();
    EXPECT_EQ(held.message(), heldwants.message());
    EXPECT_EQ(other.code(), otherwants.code()) << other.message();
    EXPECT_EQ(other.message(), otherwants.message());
  }
}

// The names of a file may lie behind its attribute list: a content search that could not read
// that list could not test the file, and says so.
TEST(scanstate, AContentSearchThatCannotReadANamesListSaysSo) {
  memvol::memvolume m;
  const fixture::bytes list = fixture::listentryvalue(typecode::filename, ntfs::reference(40, 1));
  std::copy(list.begin(), list.end(), m.reader.image.begin() + 400 * 4096);
  fixture::record base(1024, layout::record::inuse);
  base.nonresident(typecode::attributelist, 0, 0, memvol::encode({{1, 400}}), list.size());
  m.put(30, base.finish());
  m.put(40, memvol::named(5, u"listed.txt", 1, false, true, 0, 0, ntfs::reference(30, 1)).finish());
  m.reader.failfrom = 400 * 4096;
  m.reader.failto = 401 * 4096;
  std::unique_ptr<ntfsvolume> v = m.open();
  onefile test(u"listed.txt", nullptr);
  findrequest request;
  request.test = &test;
  const status s = ntfs::findfiles(*v, nullptr, request);
  EXPECT_EQ(s.code(), statuscode::unreadable) << s.message();
  EXPECT_EQ(s.message(), "1 content reads failed");
}

}  // namespace

}  // namespace ntfs

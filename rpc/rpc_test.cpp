// The channel end to end: a real socket, the server's listen loop on a thread, the client stub.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/channel.h"
#include "rpc/client.h"
#include "rpc/errors.h"
#include "rpc/searchservice.h"
#include "rpc/server.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kLargeFile = -2;  // the record number that recover answers with 256 MiB

// A raw connection bound to the interface, for clients that misbehave.
std::unique_ptr<rpc::channel> boundchannel(const std::string& endpoint) {
  platform::fd s;
  EXPECT_EQ(rpc::connectto(endpoint, s), 0);
  auto ch = std::make_unique<rpc::channel>(std::move(s));
  uint8_t bind[20];
  std::copy(searchservice::id.uuid.begin(), searchservice::id.uuid.end(), bind);
  bind[16] = 1, bind[17] = 0, bind[18] = 1, bind[19] = 0;
  rpc::frame f;
  EXPECT_TRUE(ch->send(rpc::framebind, 0, 0, bind) && ch->flush() && ch->receive(f));
  return ch;
}

// A service whose search sends as many results as the file pattern says.
class fakeprocedures : public searchservice::procedures {
 public:
  int32_t drives(rpc::call& c, int32_t kind, std::u16string& letters) override {
    lastuid = c.peer().uid;
    letters = kind == 8 ? u"C" : u"CE";
    return 0;
  }
  void syncdrives(rpc::call&) override {}
  int32_t buildindex(rpc::call&, std::u16string_view, int32_t) override { return 0; }
  int8_t checkdrive(rpc::call&, std::u16string_view d) override { return d.starts_with(u"C"); }
  int32_t search(rpc::call& c, std::u16string_view path, std::u16string_view file,
                 std::u16string_view, int32_t flags) override {
    if (file == u"hold") {  // until the test lets one call go
      std::unique_lock lock(mu);
      started.emplace_back(path);
      cv.notify_all();
      cv.wait(lock, [&] { return tickets > 0; });
      --tickets;
      return 0;
    }
    if (file == u"block") {
      std::unique_lock lock(mu);
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    int n = file == u"block" ? 1 : std::stoi(std::string(file.begin(), file.end()));
    std::u16string p(path);
    p += u"\\file";
    for (int i = 0; i < n; ++i) {
      searchservice::result r;
      r.entry = i + 100;
      r.nameoffset = int32_t(path.size() + 1);
      r.path = p;
      r.size = i;
      if (flags & searchservice::flagreuse) r.reused = i % 1001;
      if (!searchservice::onresult(c, r)) {
        failedat = i;
        break;
      }
    }
    searchservice::result end;
    end.entry = -1;
    searchservice::onresult(c, end);
    finished = true;
    return 0;
  }
  void cancel(rpc::call&) override {}
  int32_t recover(rpc::call& c, std::u16string_view, int64_t entry, uint64_t context) override {
    if (entry == kLargeFile) {  // 64 pieces of 4 MiB, as a large file is recovered
      std::vector<uint8_t> piece(size_t(4) << 20, 0xCD);
      for (int i = 0; i < 64; ++i) {
        if (!searchservice::onrecovered(c, piece, 1, context)) {
          failedpiece = i;
          break;
        }
      }
      recovered = true;
      return 0;
    }
    std::vector<uint8_t> piece(size_t(entry), 0xAB);
    searchservice::onrecovered(c, piece, 1, context);
    searchservice::onrecovered(c, {}, 0, context);
    return 0;
  }

  // More of every list than the interface carries, each name with a long path.
  int32_t statfile(rpc::call&, std::u16string_view drive, int64_t entry,
                   searchservice::fileproperties& p) override {
    p = {};
    p.entry = entry;
    p.namesmore = 3;
    for (int i = 0; i < 1500; ++i) {
      searchservice::fileproperties::name n;
      n.text = std::u16string(300, u'n');
      n.path = std::u16string(drive) + std::u16string(drive == u"L:" ? 60000 : 1500, u'p');
      n.space = int8_t(i % 4);
      p.names.push_back(n);
    }
    for (int i = 0; i < 300; ++i) {
      searchservice::fileproperties::stream s;
      s.name = u"s" + std::u16string(1, char16_t(i));
      p.streams.push_back(s);
    }
    for (int i = 0; i < 5000; ++i) p.runs.push_back({i, 1, i % 2 ? -1 : i});
    p.reused = 1000;
    return 0;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool released = false;
  std::vector<std::u16string> started;  // paths of the "hold" calls, as they began
  int tickets = 0;                      // "hold" calls that may end
  std::atomic<int> failedat{-1};
  std::atomic<bool> finished{false};
  std::atomic<int> failedpiece{-1};
  std::atomic<bool> recovered{false};
  uid_t lastuid = 0;
};

class rpctest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nvrpc." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    endpoint_ = (dir_ / "NVS").string();
    rpc::server::reset();
    rpc::server::onstop({});
    ASSERT_EQ(rpc::server::useendpoint(endpoint_, 10), 0);
    rpc::server::registerinterface(searchservice::id, searchservice::serverstub(service_));
    listener_ = std::thread([] { rpc::server::listen(); });
  }
  void TearDown() override {
    rpc::server::stoplistening();
    listener_.join();
    {
      std::lock_guard lock(service_.mu);
      service_.tickets = 1 << 20;  // no "hold" call outlives its test
    }
    service_.cv.notify_all();
    std::filesystem::remove_all(dir_);
  }
  // Serves again with other limits.
  void relisten(const rpc::limits& l) {
    rpc::server::stoplistening();
    listener_.join();
    rpc::server::reset();
    ASSERT_EQ(rpc::server::useendpoint(endpoint_, 10), 0);
    rpc::server::registerinterface(searchservice::id, searchservice::serverstub(service_),
                                   searchservice::proccancel);
    listener_ = std::thread([l] { rpc::server::listen(l); });
  }
  // Starts a "hold" search of path on a thread of its own; its failure code goes to *code.
  std::thread hold(std::u16string path, std::atomic<uint32_t>* code) {
    return std::thread([this, path, code] {
      searchservice::routines none;
      int32_t result;
      *code = searchservice::client(endpoint_).search(path, u"hold", u"", 0, none, result);
    });
  }
  void waitstarted(size_t n) {
    std::unique_lock lock(service_.mu);
    service_.cv.wait(lock, [&] { return service_.started.size() >= n; });
  }
  static void waitqueued(unsigned n) {
    while (rpc::server::queued() != n) std::this_thread::sleep_for(1ms);
  }
  void letgo(int n) {
    {
      std::lock_guard lock(service_.mu);
      service_.tickets += n;
    }
    service_.cv.notify_all();
  }

  fakeprocedures service_;
  std::filesystem::path dir_;
  std::string endpoint_;
  std::thread listener_;
};

struct collector : searchservice::routines {
  bool onresult(const searchservice::result& r) override {
    if (r.entry == -1) {
      ++ends;
      return true;
    }
    if (r.entry != 100 + count) inorder = false;
    if (r.path.substr(size_t(r.nameoffset)) != u"file") inorder = false;
    if (r.reused != (withreused ? count % 1001 : -1)) inorder = false;
    ++count;
    return failat < 0 || count < failat;
  }
  bool onrecovered(std::span<const uint8_t> data, int32_t more, uint64_t context) override {
    if (failpieces) return false;  // as a full disk makes the write fail
    bytes += data.size();
    if (!more) lastcontext = context;
    return true;
  }
  int count = 0;
  int ends = 0;
  int failat = -1;
  bool failpieces = false;
  bool withreused = false;  // the results carry the share of reused clusters (flagreuse)
  bool inorder = true;
  size_t bytes = 0;
  uint64_t lastcontext = 0;
};

TEST_F(rpctest, StreamsResultsInOrderAndAnswersEveryProcedure) {
  searchservice::client client(endpoint_);
  collector c;
  int32_t result = -1;
  ASSERT_EQ(client.search(u"C:\\dir", u"200000", u"", 0, c, result), 0u);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(c.count, 200000);
  EXPECT_EQ(c.ends, 1);
  EXPECT_TRUE(c.inorder);

  std::optional<std::u16string> letters;
  ASSERT_EQ(client.drives(0, letters, result), 0u);
  EXPECT_EQ(*letters, u"CE");
  EXPECT_EQ(service_.lastuid, getuid());  // the peer's credentials reach the routine
  int8_t small = -1;
  ASSERT_EQ(client.checkdrive(u"C:\\", small), 0u);
  EXPECT_EQ(small, 1);
  std::optional<std::u16string> out = u"x";
  ASSERT_EQ(client.noop5(u"a", u"b", out, result), 0u);
  EXPECT_FALSE(out);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(client.recover(u"C:", 5 << 20, 0xDEADBEEF, c, result), 0u);
  EXPECT_EQ(c.bytes, size_t(5) << 20);
  EXPECT_EQ(c.lastcontext, 0xDEADBEEFu);
  ASSERT_EQ(client.cancel(), 0u);
  ASSERT_EQ(client.noop9(u"", 3), 0u);

  // 1.2: the share of reused clusters travels with each result asked for it, and recoverfile
  // reaches a service that knows no flags as its recover, with nothing lost.
  collector shares;
  shares.withreused = true;
  ASSERT_EQ(client.search(u"C:", u"2500", u"",
                          searchservice::flagdeleted | searchservice::flagreuse, shares, result),
            0u);
  EXPECT_EQ(shares.count, 2500);
  EXPECT_TRUE(shares.inorder);
  collector file;
  searchservice::procedures::recoverreport report;
  report.lost = 9;
  ASSERT_EQ(client.recoverfile(u"C:", 1000, 7, searchservice::recoverraw, file, result, report),
            0u);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(file.bytes, 1000u);
  EXPECT_EQ(file.lastcontext, 7u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(report.reused, 0u);
  EXPECT_EQ(report.reason, u"");
}

TEST_F(rpctest, FailedRoutineFailsTheServiceCallback) {
  searchservice::client client(endpoint_);
  collector c;
  c.failat = 10;
  int32_t result = -1;
  EXPECT_EQ(client.search(u"C:", u"100000", u"", 0, c, result), rpc::errcallbackfailed);
  EXPECT_EQ(c.count, 10);  // nothing runs after the failing routine
  for (int i = 0; i < 200 && !service_.finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(service_.finished);
  EXPECT_GE(service_.failedat.load(), 10);
  EXPECT_LT(service_.failedat.load(), 100000);  // the service learnt within its window
}

// A recovery learns within a piece or two that its client can take no more: the client's
// routine failed, or the client closed its sending side. Not only when its window fills.
TEST_F(rpctest, RecoveryStopsWithinAPieceOrTwoOfTheClientFailing) {
  for (bool halfclose : {false, true}) {
    service_.failedpiece = -1;
    service_.recovered = false;
    if (!halfclose) {
      searchservice::client client(endpoint_);
      collector c;
      c.failpieces = true;
      int32_t result = -1;
      EXPECT_EQ(client.recover(u"C:", kLargeFile, 1, c, result), rpc::errcallbackfailed);
    } else {
      auto bound = boundchannel(endpoint_);
      rpc::channel& ch = *bound;
      ndr::writer req;
      req.string(u"C:");
      req.hyper(kLargeFile);
      req.u32(1);
      rpc::frame f;
      ASSERT_TRUE(ch.send(rpc::framerequest, searchservice::procrecover, 0, req.buffer()) &&
                  ch.flush() && ch.receive(f));
      shutdown(ch.fd(), SHUT_WR);
      while (ch.receive(f)) {  // reads on until the service gives up
      }
    }
    for (int i = 0; i < 500 && !service_.recovered; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(service_.recovered) << halfclose;
    // The piece that failed may be the first: the client's routine fails on the first bytes it
    // is handed, which the service can learn of while that piece is still being sent.
    EXPECT_GE(service_.failedpiece.load(), 0) << halfclose;
    EXPECT_LE(service_.failedpiece.load(), 3) << halfclose;
  }
}

// Once the process has cancelled, no found file of a call started before reaches its routines,
// though the service (this one ignores cancel) sends them all; the call ends cleanly, and the
// next call is whole.
TEST_F(rpctest, NoResultAfterTheProcessCancels) {
  searchservice::client client(endpoint_);
  struct canceller : collector {
    searchservice::client* client;
    bool onresult(const searchservice::result& r) override {
      if (cancelled && r.entry != -1) ++after;
      if (!collector::onresult(r)) return false;
      if (count == 10 && !cancelled) {
        std::thread([&] { code = client->cancel(); }).join();
        cancelled = true;
      }
      return true;
    }
    bool cancelled = false;
    int after = 0;
    uint32_t code = 99;
  } c;
  c.client = &client;
  int32_t result = -1;
  ASSERT_EQ(client.search(u"C:", u"100000", u"", 0, c, result), 0u);
  EXPECT_EQ(c.code, 0u);
  EXPECT_EQ(c.after, 0);
  EXPECT_EQ(c.count, 10);
  EXPECT_EQ(c.ends, 1);
  EXPECT_TRUE(service_.finished);
  EXPECT_EQ(service_.failedat.load(), -1);  // the service's callbacks were all acknowledged
  collector again;
  ASSERT_EQ(client.search(u"C:", u"5000", u"", 0, again, result), 0u);
  EXPECT_EQ(again.count, 5000);
}

TEST_F(rpctest, BadPeersLoseOnlyTheirConnection) {
  auto raw = [&](std::vector<uint8_t> bytes) {
    platform::fd s;
    ASSERT_EQ(rpc::connectto(endpoint_, s), 0);
    ASSERT_EQ(write(s.get(), bytes.data(), bytes.size()), ssize_t(bytes.size()));
    shutdown(s.get(), SHUT_WR);
    char b[64];
    // the service answers a bad frame by closing the connection
    while (read(s.get(), b, sizeof b) > 0) {
    }
  };
  raw({0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // body too large
  raw({4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4});  // bind too short
  raw({1, 2, 3});                                                     // cut-off header

  // A bound call whose parameters lie about a string's length gets a fault.
  ndr::writer bad;
  bad.u32(5);
  bad.u32(0);
  bad.u32(1000);
  std::vector<uint8_t> response;
  EXPECT_EQ(rpc::invoke(endpoint_, searchservice::id, searchservice::procsearch, bad, response,
                        [](uint32_t, ndr::reader&) { return 0u; }),
            rpc::errbadstubdata);
  EXPECT_EQ(rpc::invoke(endpoint_, searchservice::id, searchservice::procreserved0, ndr::writer(),
                        response, [](uint32_t, ndr::reader&) { return 0u; }),
            rpc::errprocnum);
  rpc::interfaceid other = searchservice::id;
  other.major = 2;
  EXPECT_EQ(rpc::invoke(endpoint_, other, searchservice::proccancel, ndr::writer(), response,
                        [](uint32_t, ndr::reader&) { return 0u; }),
            rpc::errunknowninterface);

  // A client that leaves in the middle of a stream.
  {
    platform::fd s;
    ASSERT_EQ(rpc::connectto(endpoint_, s), 0);
    rpc::channel ch(std::move(s));
    uint8_t bind[20];
    std::copy(searchservice::id.uuid.begin(), searchservice::id.uuid.end(), bind);
    bind[16] = 1, bind[17] = 0, bind[18] = 1, bind[19] = 0;
    ndr::writer req;
    req.string(u"C:");
    req.string(u"300000");
    req.string(u"");
    req.long32(0);
    rpc::frame f;
    ASSERT_TRUE(ch.send(rpc::framebind, 0, 0, bind) && ch.flush() && ch.receive(f));
    ASSERT_TRUE(ch.send(rpc::framerequest, searchservice::procsearch, 0, req.buffer()) &&
                ch.flush());
    ASSERT_TRUE(ch.receive(f));
    EXPECT_EQ(f.type, rpc::framecallback);
  }  // gone without acknowledging
  for (int i = 0; i < 500 && !service_.finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(service_.finished);
  EXPECT_GE(service_.failedat.load(), 0);

  // The service still serves.
  searchservice::client client(endpoint_);
  collector c;
  int32_t result = -1;
  ASSERT_EQ(client.search(u"C:", u"3", u"", 0, c, result), 0u);
  EXPECT_EQ(c.count, 3);
}

// A stop cuts every client off at once (one that never reads cannot hold it), tells the
// routines to cancel, and returns once the routine in progress has.
TEST_F(rpctest, StopCutsTheCallInProgressAndWaitsForItsRoutine) {
  std::atomic<bool> hooked{false};
  rpc::server::onstop([&] { hooked = true; });
  searchservice::client client(endpoint_);
  std::atomic<uint32_t> code{99};
  collector c;
  std::thread caller([&] {
    int32_t result;
    code = client.search(u"C:", u"block", u"", 0, c, result);
  });
  {
    std::unique_lock lock(service_.mu);
    service_.cv.wait(lock, [&] { return service_.blocked; });
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    rpc::server::stoplistening();
    listener_.join();
    stopped = true;
  });
  caller.join();  // the routine is still blocked: the client was cut off by the stop
  EXPECT_EQ(code.load(), rpc::errcallfailed);
  EXPECT_TRUE(hooked.load());
  EXPECT_FALSE(stopped.load());
  // no new call is taken meanwhile
  int8_t small;
  EXPECT_NE(searchservice::client(endpoint_).checkdrive(u"C:", small), 0u);
  {
    std::lock_guard lock(service_.mu);
    service_.released = true;
  }
  service_.cv.notify_all();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  rpc::server::onstop({});
  listener_ = std::thread([] {});  // for TearDown
}

// Calls past the user's limit wait their turn and run in the order they came.
TEST_F(rpctest, CallsPastTheUserLimitWaitTheirTurnInOrder) {
  rpc::limits l;
  l.maxperuser = 1;
  l.maxqueued = 3;
  relisten(l);
  std::atomic<uint32_t> codes[4];
  std::vector<std::thread> calls;
  calls.push_back(hold(u"C:\\0", &codes[0]));
  waitstarted(1);
  for (unsigned i = 1; i < 4; ++i) {
    calls.push_back(hold(u"C:\\" + std::u16string(1, char16_t(u'0' + i)), &codes[i]));
    waitqueued(i);
  }
  for (size_t i = 1; i < 4; ++i) {
    letgo(1);
    waitstarted(i + 1);
  }
  letgo(1);
  for (auto& t : calls) t.join();
  for (auto& c : codes) EXPECT_EQ(c.load(), 0u);
  EXPECT_EQ(service_.started,
            (std::vector<std::u16string>{u"C:\\0", u"C:\\1", u"C:\\2", u"C:\\3"}));
}

// A call the service will not take is told why: past the user's queue, after waiting too long,
// and at the connection itself. A cancel still gets through at the limit, and also ends the
// process's calls still waiting.
TEST_F(rpctest, RefusedCallsAreToldWhyAndACancelGetsThrough) {
  rpc::limits l;
  l.maxperuser = 1;
  l.maxqueued = 1;
  l.queuewait = 300ms;
  relisten(l);
  std::atomic<uint32_t> running{99}, waited{99}, queued{99};
  std::thread a = hold(u"C:", &running);
  waitstarted(1);
  std::thread b = hold(u"C:", &waited);  // waits, then gives up
  waitqueued(1);
  searchservice::routines none;
  int32_t result;
  EXPECT_EQ(searchservice::client(endpoint_).search(u"C:", u"hold", u"", 0, none, result),
            rpc::errtoomanyofyours);  // the queue is full
  b.join();
  EXPECT_EQ(waited.load(), rpc::errtoomanyofyours);

  std::thread c = hold(u"C:", &queued);
  waitqueued(1);
  // Two connections are the user's calls; the third is kept for a cancel.
  EXPECT_EQ(searchservice::client(endpoint_).cancel(), 0u);
  c.join();
  EXPECT_EQ(queued.load(), rpc::errcallcancelled);

  // With the cancel's connection taken as well, the next one is refused at once, with why.
  std::thread d = hold(u"C:", &queued);
  waitqueued(1);
  platform::fd idle;
  ASSERT_EQ(rpc::connectto(endpoint_, idle), 0);
  int8_t small;
  EXPECT_EQ(searchservice::client(endpoint_).checkdrive(u"C:", small), rpc::errtoomanyofyours);
  letgo(2);
  a.join();
  d.join();
  EXPECT_EQ(running.load(), 0u);
  EXPECT_EQ(queued.load(), 0u);
}

// A client that asks for many results and never reads them is cut off after the reader
// time-out: the routine sees its callbacks fail and the call ends.
TEST_F(rpctest, AReaderThatNeverReadsIsTimedOut) {
  rpc::limits l;
  l.readertimeout = 300ms;
  relisten(l);
  auto ch = boundchannel(endpoint_);
  ndr::writer w;
  w.string(u"C:");
  w.string(u"2000000");
  w.string(u"");
  w.long32(0);
  ASSERT_TRUE(ch->send(rpc::framerequest, searchservice::procsearch, 0, w.buffer()) && ch->flush());
  // Bounded, not timed: a routine that never ends fails the test instead of hanging it.
  for (int i = 0; i < 3000 && !service_.finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(service_.finished.load());
  EXPECT_GE(service_.failedat.load(), 0);
  EXPECT_LT(service_.failedat.load(), 2000000);
}

// A client that reads slowly but steadily is not taken for one that stopped, although the
// socket shows room again only once much of it has been read.
TEST_F(rpctest, ASlowReaderIsNotTimedOut) {
  rpc::limits l;
  l.readertimeout = 600ms;
  relisten(l);
  struct slow : collector {
    bool onresult(const searchservice::result& r) override {
      std::this_thread::sleep_for(25ms);
      return collector::onresult(r);
    }
  } c;
  // Results of about 4 KiB each, 160 KiB a second: the client takes 64 KiB from the socket
  // every 0.4 s, and the socket shows room only once three quarters of its 200 KiB or so are
  // read, a second or more after it filled.
  const std::u16string path = u"C:\\" + std::u16string(2000, u'd');
  int32_t result = -1;
  EXPECT_EQ(searchservice::client(endpoint_).search(path, u"100", u"", 0, c, result), 0u);
  EXPECT_EQ(c.count, 100);
  EXPECT_EQ(service_.failedat.load(), -1);
}

// 1.3: a record's properties come capped whatever the service holds, with what was left out
// counted, and a name never longer than NTFS allows.
TEST_F(rpctest, StatfileRepliesAreBounded) {
  searchservice::client client(endpoint_);
  searchservice::fileproperties p;
  int32_t result = -1;
  ASSERT_EQ(client.statfile(u"C:", 77, p, result), 0u);
  EXPECT_EQ(result, 0);
  using props = searchservice::fileproperties;
  EXPECT_EQ(p.entry, 77);
  EXPECT_EQ(p.names.size(), props::maxnames);
  EXPECT_EQ(p.namesmore, int32_t(1500 - props::maxnames + 3));
  EXPECT_EQ(p.names[5].text.size(), props::maxnameunits);
  EXPECT_EQ(p.names[5].path.substr(0, 3), u"C:p");
  EXPECT_EQ(p.names[5].space, 1);
  EXPECT_EQ(p.streams.size(), props::maxstreams);
  EXPECT_EQ(p.streamsmore, int32_t(300 - props::maxstreams));
  EXPECT_EQ(p.runs.size(), props::maxruns);
  EXPECT_EQ(p.runsmore, int32_t(5000 - props::maxruns));
  EXPECT_EQ(p.runs[1].lcn, -1);
  EXPECT_EQ(p.reused, 1000);
  // names of the longest paths: as many as the text budget holds, the rest counted
  ASSERT_EQ(client.statfile(u"L:", 77, p, result), 0u);
  const size_t each = props::maxnameunits + 2 + 60000;
  EXPECT_EQ(p.names.size(), props::maxtextunits / each);
  EXPECT_EQ(size_t(p.namesmore), 1500 - props::maxtextunits / each + 3);
}

// A reply that claims more than the caps, or values that cannot be, is refused before anything
// is taken from it: the client's reader fails.
TEST(rpc, StatfileReaderRefusesWhatCannotBe) {
  using props = searchservice::fileproperties;
  props good;
  good.names.emplace_back();
  good.names[0].text = u"a";
  good.names[0].path = u"C:\\a";
  good.names[0].space = 1;
  good.runs.push_back({0, 3, 100});
  struct {
    const char* what;
    void (*spoil)(props&);
  } cases[] = {
      {"a name space above 3", [](props& p) { p.names[0].space = 4; }},
      {"a run of no clusters", [](props& p) { p.runs[0].length = 0; }},
      {"an LCN below -1", [](props& p) { p.runs[0].lcn = -2; }},
      {"a share above 1000", [](props& p) { p.reused = 1001; }},
      {"a share below -1", [](props& p) { p.reused = -2; }},
      {"a negative count left out", [](props& p) { p.runsmore = -1; }},
  };
  for (const auto& c : cases) {
    props p = good;
    c.spoil(p);
    ndr::writer w;
    searchservice::writeproperties(w, p);
    ndr::reader in(w.buffer());
    props back;
    EXPECT_FALSE(searchservice::readproperties(in, back)) << c.what;
  }
  ndr::writer w;
  searchservice::writeproperties(w, good);
  props back;
  ndr::reader in(w.buffer());
  ASSERT_TRUE(searchservice::readproperties(in, back) && in.done());
  EXPECT_EQ(back, good);
}

TEST(rpc, NothingListening) {
  int8_t small;
  EXPECT_EQ(searchservice::client("/nonexistent/NVS").checkdrive(u"C:", small),
            rpc::errserverunavailable);
}

}  // namespace

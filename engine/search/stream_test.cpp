#include "engine/search/stream.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Messages are made on worker threads and freed by the forwarding thread, in order, out of
// order, and after their maker has ended; every path must read back intact, whatever its
// length (long ones do not fit the shared blocks).

namespace search {

TEST(stream, MessagesOutliveTheirMakerAndKeepTheirPaths) {
  std::vector<search::message*> made;
  std::vector<std::u16string> paths;
  std::thread maker([&] {
    for (int i = 0; i < 5000; ++i) {
      std::u16string p(size_t(i % 97), u'a' + char16_t(i % 26));
      if (i % 1000 == 999) p.assign(20000, u'x');
      search::message* m = search::message::make(p);
      ASSERT_NE(m, nullptr);
      m->entry = i;
      made.push_back(m);
      paths.push_back(p);
    }
  });
  maker.join();
  // every other one first, then the rest from the end
  for (size_t i = 0; i < made.size(); i += 2) {
    ASSERT_EQ(made[i]->path(), paths[i]) << i;
    ASSERT_EQ(made[i]->entry, int64_t(i));
    search::message::free(made[i]);
  }
  for (size_t i = made.size(); i-- > 0;) {
    if (i % 2 == 0) continue;
    ASSERT_EQ(made[i]->path(), paths[i]) << i;
    search::message::free(made[i]);
  }
  search::message::free(nullptr);
}

// Inside a batch the emitters' messages wait on the thread and reach the port together, in
// order, when it ends; posts to another port go straight through. A port closed by then gets
// nothing, and the messages are freed (the leak checker of the sanitizer build sees to that).
TEST(stream, BatchQueuesTheMessagesOfAChunkTogether) {
  platform::completionport port, other;
  {
    search::batch together(&port);
    search::postresult(&port, 0, 7, 5, 0, 3, u"C:\\a", 10);
    search::poststep(&port, 1024);
    search::poststep(&other, 1);
    EXPECT_EQ(port.pending(), 0u);
    EXPECT_EQ(other.pending(), 1u);
  }
  platform::packet got[4];
  ASSERT_EQ(port.getmany(got, 4), 2u);
  EXPECT_EQ(got[0].key, search::keyresult);
  EXPECT_EQ(static_cast<search::message*>(got[0].context)->path(), u"C:\\a");
  EXPECT_EQ(got[1].key, search::keystep);
  EXPECT_EQ(static_cast<search::message*>(got[1].context)->step, 1024);
  for (int i = 0; i < 2; ++i) search::message::free(static_cast<search::message*>(got[i].context));
  ASSERT_EQ(other.getmany(got, 4), 1u);
  search::message::free(static_cast<search::message*>(got[0].context));

  {
    search::batch together(&port);
    search::postresult(&port, 0, 8, 5, 0, 3, u"C:\\b", 10);
    port.close();
  }
  EXPECT_EQ(port.pending(), 0u);
}

// What the forwarding loop hands on, by kind.
struct gathered : search::forwarder {
  bool onresult(const search::message& m) override {
    if (m.length)
      paths.push_back(std::u16string(m.path()));
    else
      progress.push_back({m.step, m.total});
    return true;
  }
  bool onprogress(int64_t, int64_t) override { return true; }
  std::vector<std::u16string> paths;
  std::vector<std::pair<int64_t, int64_t>> progress;
};

// A worker whose work throws ends its own stream: what it posted before goes out, the loop
// ends, and forward says why (the process would otherwise end). A total or step of 0 is never
// posted: a client would take it for a found file.
TEST(stream, AThrowingWorkerFailsItsCallOnly) {
  struct kase {
    const char* what;
    statuscode code;
    void (*fail)();
  } cases[] = {
      {"out of memory", statuscode::nomemory, [] { throw std::bad_alloc(); }},
      {"another exception", statuscode::failed, [] { throw std::runtime_error("broken"); }},
      {"no exception", statuscode::ok, [] {}},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    gathered to;
    status s = search::forward(to, /*mode=*/0, "test", [&](platform::completionport& port) {
      search::posttotal(&port, 0, 0);
      search::posttotal(&port, 0, 10);
      search::poststep(&port, 0);
      search::postresult(&port, 0, 30, 5, 0, 3, u"C:\\before", 1);
      search::poststep(&port, 4);
      k.fail();
      if (k.code == statuscode::ok) port.post({0, search::keyend, nullptr, 0});
    });
    EXPECT_EQ(s.code(), k.code);
    EXPECT_EQ(to.paths, std::vector<std::u16string>{u"C:\\before"});
    EXPECT_EQ(to.progress, (std::vector<std::pair<int64_t, int64_t>>{{0, 10}, {4, 0}}));
  }
}

}  // namespace search

#include "engine/search/stream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// Messages are made on worker threads and freed by the forwarding thread, in order, out of
// order, and after their maker has ended; every path must read back intact, whatever its
// length (long ones do not fit the shared blocks).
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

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

/*
 * The fixture makes one file only root may read and one that a group may read too, then opens them
 * under different identities. One test uses actas directly with a second thread watching, the
 * other goes through canread. Both end by opening the secret file as root, which shows that the
 * identity was put back.
 */
#include "platform/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

bool opens(const std::string& path) {
  int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  close(f);
  return true;
}

class identitytest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root neither the chown below nor the identity switch would work.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    char t[] = "/tmp/nvidentity.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    // mkdtemp makes the folder 0700; others must be able to pass through it, or the shared file
    // would be refused whatever its own mode.
    chmod(dir_.c_str(), 0755);
    secret_ = dir_ + "/secret";
    shared_ = dir_ + "/shared";
    for (const std::string* p : {&secret_, &shared_}) {
      int f = open(p->c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(f, 0);
      close(f);
    }
    ASSERT_EQ(chown(shared_.c_str(), 0, staff), 0);
    chmod(shared_.c_str(), 0640);
  }
  void TearDown() override {
    // Still empty when SetUp skipped before making the folder.
    if (!dir_.empty()) {
      unlink(secret_.c_str());
      unlink(shared_.c_str());
      rmdir(dir_.c_str());
    }
  }
  static constexpr gid_t staff = 54321;
  std::string dir_, secret_, shared_;
};

TEST_F(identitytest, ActsOnThisThreadOnlyAndComesBack) {
  // Goes to 1 once this thread has switched identity and to 2 once the other has tried its open,
  // so that open falls inside the lifetime of as.
  std::atomic<int> phase{0};
  std::atomic<bool> otheropened{false};
  std::thread other([&] {
    while (phase.load() != 1) std::this_thread::yield();
    otheropened = opens(secret_);  // while the first thread acts as nobody
    phase = 2;
  });
  {
    platform::actas as(platform::identity{65534, 65534, {}});
    ASSERT_TRUE(as.ok());
    EXPECT_FALSE(opens(secret_));
    EXPECT_FALSE(opens(shared_));
    phase = 1;
    while (phase.load() != 2) std::this_thread::yield();
  }
  other.join();
  EXPECT_TRUE(otheropened);
  EXPECT_TRUE(opens(secret_));  // root's rights are back on this thread
}

TEST_F(identitytest, CanReadChecksUidGidAndGroups) {
  // The second and third rows reach the shared file by different routes, staff as a supplementary
  // group and staff as the gid.
  struct {
    platform::identity who;
    bool secret, shared;
  } rows[] = {
      {{65534, 65534, {}}, false, false},
      {{65534, 65534, {staff}}, false, true},
      {{65534, staff, {}}, false, true},
      {{0, 0, {}}, true, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(platform::canread(r.who, secret_), r.secret) << r.who.uid << "/" << r.who.gid;
    EXPECT_EQ(platform::canread(r.who, shared_), r.shared) << r.who.uid << "/" << r.who.gid;
  }
  // Even root gets false for a path that doesn't exist.
  EXPECT_FALSE(platform::canread({0, 0, {}}, dir_ + "/missing"));
  EXPECT_TRUE(opens(secret_));
}

}  // namespace

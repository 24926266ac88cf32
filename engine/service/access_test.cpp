// Who may use the guarded operations: root, and the accounts of the administrators group, as the
// account database says (a real group and user, made for the test), never the groups a calling
// process happens to carry.
#include "engine/service/access.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "rpc/channel.h"

namespace service {

namespace {

namespace fs = std::filesystem;

// Runs a command of the account tools quietly; its exit status. The tools refuse to run while
// another holds the account files' lock (another test program making its own accounts), so a
// refusal is tried again a few times.
int quietly(const std::string& command) {
  int status = 0;
  for (int tries = 0; tries < 5; ++tries) {
    status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return status;
}

class access : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a group and a user";
    const std::string tag = std::to_string(getpid());
    admins_ = "nvadm" + tag;
    other_ = "nvoth" + tag;
    member_ = "nvmem" + tag;
    dir_ = fs::temp_directory_path() / ("nvaccess." + tag);
    fs::create_directories(dir_);
    // The user's primary group is other_; admins_ lists it as a member only.
    ASSERT_EQ(quietly("groupadd " + admins_), 0);
    ASSERT_EQ(quietly("groupadd " + other_), 0);
    ASSERT_EQ(quietly("useradd -M -N -g " + other_ + " -G " + admins_ + " " + member_), 0);
    made_ = true;
    passwd* pw = getpwnam(member_.c_str());
    group* admins = getgrnam(admins_.c_str());
    group* other = getgrnam(other_.c_str());
    ASSERT_TRUE(pw && admins && other);
    uid_ = pw->pw_uid;
    admingid_ = admins->gr_gid;
    othergid_ = other->gr_gid;
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    close(pair[1]);
    channel_ = std::make_unique<rpc::channel>(platform::fd(pair[0]));
  }
  void TearDown() override {
    if (made_) {
      quietly("userdel " + member_);
      quietly("groupdel " + admins_);
      quietly("groupdel " + other_);
    }
    unsetenv("NUVREL_HKLM");
    registry::reload();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The settings name group as the administrators group ("" leaves the value out).
  void administrators(const std::string& group) {
    const fs::path reg = dir_ / "hklm.reg";
    std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n"
                          "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\"
                          "Parameters]\n"
                       << (group.empty() ? "" : "\"AdministratorsGroup\"=\"" + group + "\"\n");
    setenv("NUVREL_HKLM", reg.c_str(), 1);
    registry::reload();
  }
  statuscode allowed(const rpc::peer& p) {
    rpc::call c(*channel_, p);
    return service::rights::allowed(c).code();
  }

  std::string admins_, other_, member_;
  fs::path dir_;
  bool made_ = false;
  uid_t uid_ = 0;
  gid_t admingid_ = 0, othergid_ = 0;
  std::unique_ptr<rpc::channel> channel_;
};

TEST_F(access, TheAccountsGroupsDecideNotTheCallersProcess) {
  const uid_t nouser = 4000000000u;  // an id no account has
  // refused as not an administrator, or because the group to check cannot be found
  constexpr statuscode ok = statuscode::ok, denied = statuscode::denied,
                       failed = statuscode::failed;
  struct kase {
    const char* what;
    std::string group;  // AdministratorsGroup; "" for the default
    rpc::peer peer;
    statuscode allowed;
  } cases[] = {
      {"root", admins_, {1, 0, 0, {}, true}, ok},
      {"root, the group missing", "nvnosuchgroup", {1, 0, 0, {}, true}, ok},
      {"root's id not known", admins_, {1, 0, 0, {}, false}, denied},
      {"a member by its supplementary group", admins_, {1, uid_, othergid_, {}, true}, ok},
      {"a member calling with the group dropped",
       admins_,
       {1, uid_, othergid_, {othergid_}, true},
       ok},
      {"a member by its primary group", other_, {1, uid_, 0, {}, true}, ok},
      {"not in the default group", "", {1, uid_, othergid_, {}, true}, denied},
      {"the group missing", "nvnosuchgroup", {1, uid_, othergid_, {}, true}, failed},
      {"a process that carries the group, no account",
       admins_,
       {1, nouser, othergid_, {admingid_}, true},
       denied},
      {"an account without a process known", admins_, {1, uid_, othergid_, {}, false}, denied},
  };
  for (const kase& k : cases) {
    SCOPED_TRACE(k.what);
    administrators(k.group);
    EXPECT_EQ(allowed(k.peer), k.allowed);
  }
}

}  // namespace

}  // namespace service

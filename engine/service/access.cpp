#include "engine/service/access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/log.h"
#include "platform/registry.h"

namespace service {

namespace {

// The gid of the administrators group; false when it cannot be found.
bool admingroup(gid_t& gid, int& error) {
  auto name = registry::getstring(registry::hive::localmachine, config::parameterskey,
                                  "AdministratorsGroup");
  std::string group = name && !name->empty() ? *name : "sudo";
  std::vector<char> buf(16384);
  struct group g, *found = nullptr;
  error = getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found);
  if (!found) {
    if (error == 0) error = ENOENT;
    return false;
  }
  gid = g.gr_gid;
  return true;
}

// Whether the account uid (primary group gid) belongs to group admin. The account's own
// membership counts, not the groups the calling process happens to run with.
bool memberof(uid_t uid, gid_t gid, gid_t admin) {
  if (gid == admin) return true;
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (pw.pw_gid == admin) return true;
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    int n = int(groups.size());
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(size_t(n));
      for (gid_t g : groups)
        if (g == admin) return true;
      return false;
    }
    if (n <= int(groups.size()) || n > 65536) return false;
    groups.resize(size_t(n));
  }
  return false;
}

}  // namespace

status rights::allowed(const rpc::call& c) {
  status answer(statuscode::denied, "not an administrator");
  const rpc::peer& p = c.peer();
  gid_t admin = 0;
  int error = 0;
  if (p.known && p.uid == 0) {
    answer = status::fine();
  } else if (!admingroup(admin, error)) {
    logprintf("nuvrel::rpc::allowed failed; le = %d\n", error);
    answer = status(statuscode::failed,
                    std::string("the administrators group cannot be found: ") + strerror(error));
  } else if (!p.known) {
    answer = status(statuscode::denied, "the caller's account is not known");
  } else if (memberof(p.uid, p.gid, admin)) {
    answer = status::fine();
  }
  logprintf("nuvrel::rpc::allowed: %d\n", answer.ok() ? 1 : 0);
  return answer;
}

}  // namespace service

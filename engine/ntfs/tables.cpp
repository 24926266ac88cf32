// The drive tables: rebuilt from the drive list, read by copying under their lock.
#include "engine/ntfs/tables.h"

#include <map>
#include <new>
#include <optional>

#include "engine/ntfs/boot.h"
#include "engine/ntfs/reader.h"
#include "platform/lock.h"
#include "platform/log.h"

namespace {

// Holds two process-wide drive tables and rebuilds each in two steps: a scan opens every listed
// source and collects names in local containers, then a swap under the table's mutex publishes
// them. The copy functions and the serial lookup take the same mutex, so they see the old or the
// new content, not a mix. The two mutexes are never held together, so they need no order.
struct tables {
  platform::mutex a;
  std::set<std::u16string> alldrives NV_GUARDED_BY(a);
  platform::mutex b;
  std::set<std::u16string> ntfsdrives NV_GUARDED_BY(b);
  std::map<std::u16string, uint64_t, std::less<>> driveserials NV_GUARDED_BY(b);
};

tables& drivetables() {
  static tables t;
  return t;
}

// A table that cannot be built for want of memory stays as it was: the rebuild fails, not the
// service.
status outofmemory(const char* operation) {
  logprintf("%s: bad alloc; the table stays as it was\n", operation);
  return {statuscode::nomemory, "out of memory"};
}

}  // namespace

namespace volumes {

status init() {
  try {
    return init(drives::walk());
  } catch (const std::bad_alloc&) {
    // Catches a failure of the walk itself; the overload handles its own scan.
    return outofmemory("volumes::init");
  }
}

status init(const std::vector<drives::drive>& list) {
  std::set<std::u16string> found;
  try {
    for (const drives::drive& d : list) {
      if (opensource(d.source).reader) found.insert(d.name);
    }
  } catch (const std::bad_alloc&) {
    return outofmemory("volumes::init");
  }
  tables& t = drivetables();
  platform::lockguard lock(t.a);
  // The swap allocates nothing, and the old set, now in found, is freed after the mutex is
  // released, as found was declared before lock.
  if (!found.empty()) t.alldrives.swap(found);
  return status::fine();
}

std::set<std::u16string> copyalldrives() {
  tables& t = drivetables();
  platform::lockguard lock(t.a);
  return t.alldrives;
}

}  // namespace volumes

namespace ntfs {

status init() {
  try {
    return init(drives::walk());
  } catch (const std::bad_alloc&) {
    return outofmemory("ntfs::init");
  }
}

status init(const std::vector<drives::drive>& list) {
  std::set<std::u16string> found;
  std::map<std::u16string, uint64_t, std::less<>> serials;
  try {
    for (const drives::drive& d : list) {
      if (d.type != drives::typefixed) continue;
      volumeptr r = opensource(d.source).reader;
      if (!r) continue;
      // Sources with other file systems open too, so the boot sector decides.
      std::optional<ntfsgeometry> g = parsebootsector(readbootsector(r.get()));
      if (!g) continue;
      found.insert(d.name);
      serials[d.name] = g->serial;
    }
  } catch (const std::bad_alloc&) {
    return outofmemory("ntfs::init");
  }
  tables& t = drivetables();
  platform::lockguard lock(t.b);
  if (!found.empty()) {
    // Both swaps share one lock, keeping names and serials in step.
    t.ntfsdrives.swap(found);
    t.driveserials.swap(serials);
  }
  return status::fine();
}

std::set<std::u16string> copyntfsdrives() {
  tables& t = drivetables();
  platform::lockguard lock(t.b);
  return t.ntfsdrives;
}

uint64_t driveserial(std::u16string_view name) {
  tables& t = drivetables();
  platform::lockguard lock(t.b);
  auto it = t.driveserials.find(name);
  // A recorded serial of 0 looks the same as an unknown name.
  return it == t.driveserials.end() ? 0 : it->second;
}

}  // namespace ntfs

#include "engine/recovery/recover.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/log.h"
#include "engine/ntfs/mft.h"
#include "engine/service/access.h"
#include "platform/text.h"
#include "rpc/searchservice.h"

namespace recovery {
namespace {

struct delivery {
  rpc::call* call;
  uint64_t context;
};

// One piece of the file, one callback; a failed delivery ends the stream.
bool send(void* context, const uint8_t* bytes, uint32_t count) {
  auto* d = static_cast<delivery*>(context);
  return searchservice::onrecovered(*d->call, {bytes, count}, /*more=*/1, d->context);
}

// A hole goes as its length, never as zeros: the client seeks over it, and a file that claims
// exabytes costs neither side more than its data.
bool sendhole(void* context, uint64_t count) {
  auto* d = static_cast<delivery*>(context);
  while (count > 0) {
    const uint64_t n = std::min(count, searchservice::maxhole);
    if (!searchservice::onrecoveredhole(*d->call, n, d->context)) return false;
    count -= n;
  }
  return true;
}

}  // namespace

int32_t recover(rpc::call& c, std::u16string_view drive, int64_t entry, uint64_t context,
                const search::cancelflag* cancel) {
  int32_t ok = allowed(c);
  logprintf("nuvrel::roc::recover:\n  drive: %s\n  entry: %llx\n", text::toutf8(drive).c_str(),
            (unsigned long long)entry);
  if (!ok) return 1;
  if (drive.empty()) return 2;
  std::u16string name(drive.substr(0, 2));
  if (name.size() < 2) name += u'\0';
  if (name[1] == u'\\') name.resize(1);

  volumeptr reader = openvolume(name);
  if (!reader) return 0;
  std::vector<uint8_t> boot = readbootsector(reader.get());
  std::optional<ntfsgeometry> geometry;
  if (!boot.empty()) geometry = parsebootsector(boot);
  if (!geometry) return 0;

  ntfsvolume v(*geometry, reader.get(), name);
  v.setcancel(cancel);
  v.load();
  std::vector<uint8_t> record(v.recordsize(), 0);
  if (entry >= 0 && readrecord(v, uint64_t(entry), record)) {
    attributemap map = attributes::get(record);
    delivery d{&c, context};
    mft::readcontent(v, uint64_t(entry), record, map, send, sendhole, &d);
    searchservice::onrecovered(c, {}, /*more=*/0, context);
  }
  v.release();
  return 0;
}

}  // namespace recovery

#include "engine/service/operations.h"

#include <set>
#include <string>

#include "engine/host/log.h"
#include "engine/ntfs/volume.h"
#include "engine/recovery/recover.h"
#include "engine/search/coordinator.h"
#include "platform/text.h"

namespace {

// Forwards a search's messages as onresult callbacks of the running call.
class resultforwarder final : public search::forwarder {
 public:
  explicit resultforwarder(rpc::call& c) : c_(c) {}
  bool onresult(const search::message& m) override {
    searchservice::result r;
    r.entry = m.entry;
    r.nameoffset = m.nameoffset;
    r.path = m.path();
    r.time = m.time;
    r.size = m.size;
    r.step = m.step;
    r.total = m.total;
    return searchservice::onresult(c_, r);
  }
  bool onprogress(int64_t step, int64_t total) override {
    return searchservice::onprogress(c_, step, total);
  }
  void idle() override { c_.flush(); }

 private:
  rpc::call& c_;
};

class service final : public searchservice::service {
 public:
  int32_t drives(rpc::call& c, int32_t kind, std::u16string& letters) override {
    int32_t result = 0;
    letters.clear();
    std::set<std::u16string> list;
    if (kind == 1) {
      if (allowed(c))
        list = ntfs::copyntfsdrives();
      else
        result = 1;
    } else if (kind == 8) {
      list = ntfs::copyntfsdrives();
    } else {
      list = volumes::copyalldrives();
    }
    for (const auto& name : list) letters += name[0];
    logprintf("nuvrel::rpc::drives: %s\n", text::toutf8(letters).c_str());
    return result;
  }

  void syncdrives(rpc::call&) override {
    volumes::init();
    ntfs::init();
    logprintf("nuvrel::rpc::syncdrives: complete\n");
  }

  int32_t buildindex(rpc::call& c, std::u16string_view drive, int32_t flags) override {
    logprintf("nuvrel::rpc::buildindex: %s\n", text::toutf8(drive).c_str());
    if ((flags & 1) && !allowed(c)) return 1;
    cancelflag.exchange(0);
    searchservice::onprogress(c, 0, 0);
    return 0;
  }

  int8_t checkdrive(rpc::call&, std::u16string_view drive) override {
    std::u16string name;
    name += drive.empty() ? u'\0' : drive[0];
    name += u':';
    return ntfs::driveserial(name) != 0 ? 1 : 0;
  }

  int32_t search(rpc::call& c, std::u16string_view path, std::u16string_view file,
                 std::u16string_view content, int32_t flags) override {
    int32_t ok = (flags & 1) ? allowed(c) : 1;
    logprintf(
        "nuvrel::rpc::search:\n  path:\"%s\"\n  file:\"%s\"\n  content:\"%s\"\n  flags: %d\n"
        "  allowed=%d\n",
        text::toutf8(path).c_str(), text::toutf8(file).c_str(), text::toutf8(content).c_str(),
        int(flags), int(ok));
    if (!ok) return 1;
    cancelflag.exchange(0);
    resultforwarder to(c);
    search::runsearch(to, file, content, path, flags);
    searchservice::result end;
    end.entry = -1;
    searchservice::onresult(c, end);
    return 0;
  }

  void cancel(rpc::call&) override {
    cancelflag.exchange(1);
    logprintf("nuvrel: cancel request received\n");
  }

  int32_t recover(rpc::call& c, std::u16string_view drive, int64_t entry,
                  uint64_t context) override {
    return recovery::recover(c, drive, entry, context);
  }
};

}  // namespace

searchservice::service& operations() {
  static service s;
  return s;
}

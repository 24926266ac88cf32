#include "engine/search/mftsearch.h"

#include <new>
#include <string>

#include "engine/ntfs/reader.h"
#include "engine/runtime/cancel.h"
#include "platform/log.h"

namespace search {

namespace {

// One file's content against the content matcher, piece by piece with one state.
class contentscan final : public ntfs::contenttest {
 public:
  contentscan(const narrowsearch& matcher, matchfailures& failures)
      : matcher_(matcher), failures_(failures) {}
  ~contentscan() override { failures_.note(state_); }
  // A call that is to stop takes nothing more: the stream's reads then stop on the volume's
  // cancel test.
  bool take(const uint8_t* bytes, uint32_t count) override {
    if (stopped_) return false;
    return findsliced(matcher_, bytes, count, state_, continued_, stopped_);
  }

 private:
  const narrowsearch& matcher_;
  matchfailures& failures_;
  bool continued_ = false;
  bool stopped_ = false;
  scanstate state_;
};

}  // namespace

status patterntest::compile(int32_t flags, std::u16string_view name, std::string_view content) {
  chosen<widesearch> n = choosename(flags, std::u16string(name));
  if (!n.result.ok()) return {n.result.code(), "name pattern: " + n.result.message()};
  chosen<narrowsearch> c = choosecontent(flags, std::string(content));
  if (!c.result.ok()) return {c.result.code(), "content text: " + c.result.message()};
  name_ = std::move(n.matcher);
  content_ = std::move(c.matcher);
  return status::fine();
}

bool patterntest::passes(std::u16string_view name) const {
  // Counted so that the call's budget sees the time names take (the chunk's meter).
  runtime::meter::worked(name.size());
  scanstate state;
  bool found = name_->find(name.data(), uint32_t(name.size()), state, false) != -1;
  failures_.note(state);
  return found;
}

std::unique_ptr<ntfs::contenttest> patterntest::content() const {
  return std::unique_ptr<ntfs::contenttest>(new (std::nothrow) contentscan(*content_, failures_));
}

ntfs::findrequest searchrequest(const patterntest& test, int32_t flags, const cancelflag* cancel,
                                resultfn result) {
  ntfs::findrequest request;
  request.test = &test;
  request.deleted = (flags & flagdeleted) != 0;
  request.startcallback = posttotal;
  request.chunkcallback = poststep;
  request.entrycallback = result;
  request.aroundchunk = batched;
  request.cancel = cancel;
  return request;
}

status ntfssearch(forwarder& to, ntfs::ntfsvolume& v, uint32_t mode, const patterntest& test,
                  int32_t flags, resultfn result,
                  decltype(ntfs::findrequest::aliascallback) aliases) {
  ntfs::findrequest request = searchrequest(test, flags, &to.cancel, result);
  request.aliascallback = aliases;
  request.sizelessfolders = (flags & flagnofoldersize) != 0;
  // Deleted files with how much of each is lost to reuse: the $Bitmap is read once, here, and
  // only when asked; a $Bitmap that cannot be read leaves the share unknown (-1), not the
  // search failed.
  ntfs::bitmap::clustermap clusters;
  if ((flags & flagdeleted) && (flags & flagreuse) && result == postresult) {
    status bits = ntfs::bitmap::load(v, clusters, &to.cancel);
    if (bits.ok()) {
      request.clusters = &clusters;
      request.reusedcallback = postreused;
    } else {
      logprintf("ntfssearch: %s; the share of reused clusters is not known\n",
                bits.message().c_str());
    }
  }
  status found;
  status loop = forward(to, mode, "ntfssearch", [&](platform::completionport& port) {
    found = ntfs::findfiles(v, &port, request);  // every chunk processed when it returns
  });
  if (!loop.ok()) return loop;
  // A name or content that could not be matched makes the results not all there are, as an
  // unread part does; it is the graver news, since the pattern is what to change.
  status matched = test.matched();
  return (found.ok() || found.code() == statuscode::unreadable) && !matched.ok() ? matched : found;
}

outcome mftsearch(forwarder& to, ntfs::ntfsvolume& v, std::u16string_view name,
                  std::string_view content, int32_t flags) {
  outcome out;
  patterntest test;
  out.result = test.compile(flags, name, content);
  if (!out.result.ok()) return out;
  out.result = v.load();
  if (!out.result.ok()) return out;
  out.ran = true;
  out.result = ntfssearch(to, v, forwardresults, test, flags, postresult);
  return out;
}

}  // namespace search

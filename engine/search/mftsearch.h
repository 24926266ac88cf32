// The MFT search: a search (or an index build) on an NTFS volume by enumerating its MFT.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/ntfs/boot.h"
#include "engine/ntfs/enumerate.h"
#include "engine/ntfs/volume.h"
#include "engine/search/matcher.h"
#include "engine/search/stream.h"
#include "platform/status.h"

namespace ntfs {
class reader;
}

namespace search {

// A search request's name and content tests, as the enumeration asks for them: the matchers
// that choosename and choosecontent pick by the request's flags. Read-only once compiled; any
// number of pool threads test at once.
class patterntest final : public ntfs::recordtest {
 public:
  // Compiles both patterns (an empty one tests nothing): fine, or why one cannot be used
  // (badpattern with PCRE2's reason and offset, nomemory).
  status compile(int32_t flags, std::u16string_view name, std::string_view content);

  bool testsnames() const override { return name_ != nullptr; }
  bool passes(std::u16string_view name) const override;
  bool testscontent() const override { return content_ != nullptr; }
  std::unique_ptr<ntfs::contenttest> content() const override;
  // Fine, or unmatched when a name or content could not be tested to the end (see scanstate).
  status matched() const { return failures_.result(); }

 private:
  std::unique_ptr<widesearch> name_;
  std::unique_ptr<narrowsearch> content_;
  mutable matchfailures failures_;  // noted by the pool threads that test
};

// The enumeration request of a search: test, flagdeleted of flags, the stream's emitters
// (result for the found records), its batches, and the call's cancel flag.
ntfs::findrequest searchrequest(const patterntest& test, int32_t flags, const cancelflag* cancel,
                                resultfn result = postresult);

// Runs the forwarding loop with one worker that enumerates the loaded volume with the test and
// flags and reports each record through result; forwardresults forwards every message as
// onresult, forwardprogress (the index build) each one as onprogress(step, 0); with
// flagnofoldersize a folder's size is -1 (none: the index build marks its folders so), else what
// the record says; aliases, when given, takes each reported record's other names. Returns the
// enumeration's status (unreadable when part of the $MFT could not be read) or the loop's own
// failure.
status ntfssearch(forwarder& to, ntfs::ntfsvolume& v, uint32_t mode, const patterntest& test,
                  int32_t flags, resultfn result,
                  decltype(ntfs::findrequest::aliascallback) aliases = nullptr);

// runsearch's NTFS path: compiles the patterns, loads the volume (opened unloaded, with the
// request's path as its scope) and runs ntfssearch with forwardresults and postresult. A pattern
// that cannot be used or a volume that does not load fails before anything is sent (ran stays
// false).
outcome mftsearch(forwarder& to, ntfs::ntfsvolume& v, std::u16string_view name,
                  std::string_view content, int32_t flags);

}  // namespace search

#include "engine/search/coordinator.h"

#include <string>

#include "engine/ntfs/boot.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/source.h"
#include "engine/search/indexsearch.h"
#include "engine/search/mftsearch.h"
#include "engine/search/walk.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace search {

namespace {

// The content text as the 8-bit bytes that content is compared with.
std::string eightbit(std::u16string_view content) {
  std::string out;
  if (content.empty()) return out;
  auto encoding =
      registry::getstring(registry::hive::localmachine, config::parameterskey, "ContentCodePage");
  if (!text::toeightbit(content, encoding.value_or(""), out)) {
    logprintf("runsearch: unknown content encoding \"%s\"; using UTF-8\n",
              encoding.value_or("").c_str());
    text::toeightbit(content, "UTF-8", out);
  }
  return out;
}

}  // namespace

std::u16string_view volumename(std::u16string_view path) {
  if (path.size() >= 2 && path[1] == u':') return path.substr(0, 2);
  return path;
}

outcome runsearch(forwarder& to, std::u16string_view file, std::u16string_view content,
                  std::u16string_view path, int32_t flags, const platform::identity* who) {
  outcome out;
  // "X:", or "X:" and a folder after a separator.
  if (!ntfs::drives::parseletter(path.substr(0, 2)) ||
      (path.size() > 2 && path[2] != u'\\' && path[2] != u'/')) {
    out.result = {statuscode::badargument, "the path does not begin with a drive"};
    return out;
  }
  std::u16string_view volume = volumename(path);
  std::string text = eightbit(content);
  // A drive the map does not hold is said to be missing, by an index search too (which would
  // otherwise find nothing in silence).
  // One snapshot answers both questions: a resynchronisation between them changes neither.
  const std::shared_ptr<const ntfs::drives::drivetable> table = ntfs::drives::snapshot();
  const ntfs::drives::driveentry* found = table->find(volume);
  if (!found) {
    out.result = {statuscode::nodrive, "no such drive"};
    return out;
  }
  if (flags & flagindex) return indexsearch(to, table->serial(volume), path, file, flags);
  const ntfs::drives::drive* d = &found->d;
  // A repeat search of a volume whose $MFT fits in memory is answered from the page cache.
  ntfs::opened o =
      ntfs::openntfs(ntfs::openreading(d->source), std::u16string(path), {.load = false});
  if (o.why == ntfs::refusal::noopen || o.why == ntfs::refusal::noload) {
    out.result = o.result;
    return out;
  }
  if (o.drive) return mftsearch(to, o.drive->volume(), file, text, flags);
  // Not NTFS: walk the folders where the drive's files can be reached.
  std::string root = d->kind == ntfs::drives::sourcekind::directory ? d->source : d->mountroot;
  if (root.empty()) {
    // What the source is instead (another file system, BitLocker, a table with no NTFS
    // partition, a format no library reads), for the log.
    ntfs::source::layout where;
    status what = ntfs::source::locate(d->source, where);
    std::string why =
        !o.bootread ? "the boot sector cannot be read" : "not an NTFS volume, and not mounted";
    if (!what.ok()) why += ": " + text::toutf8(volume) + " " + what.message();
    out.result = {statuscode::unreadable, why};
    return out;
  }
  return genericsearch(to, path, root, file, text, flags, who);
}

}  // namespace search

#include "engine/search/coordinator.h"

#include <string>

#include "platform/config.h"
#include "platform/log.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/volume.h"
#include "engine/search/mftsearch.h"
#include "engine/search/walk.h"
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

void runsearch(forwarder& to, std::u16string_view file, std::u16string_view content,
               std::u16string_view path, int32_t flags, const platform::identity* who) {
  std::string text = eightbit(content);
  std::u16string_view volume = volumename(path);
  if (flags & flagindex) {
    // answered from the index once the volume has one; none is kept yet
    return;
  }
  volumeptr reader = openvolume(volume);
  if (!reader) return;
  std::vector<uint8_t> boot = readbootsector(reader.get());
  std::optional<ntfsgeometry> geometry;
  if (!boot.empty()) geometry = parsebootsector(boot);
  if (geometry) {
    mftsearch(to, *reader, *geometry, path, file, text, flags);
    return;
  }
  // Not NTFS: walk the folders where the drive's files can be reached.
  auto d = drives::find(volume);
  if (!d) return;
  std::string root = d->kind == drives::sourcekind::directory ? d->source : d->mountroot;
  if (root.empty()) return;
  reader.reset();  // the walk reads files, not the device
  genericsearch(to, path, root, file, text, flags, who);
}

}  // namespace search

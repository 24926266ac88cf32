#include "engine/search/mftsearch.h"

#include <string>

#include "engine/ntfs/mft.h"

namespace search {

void ntfssearch(forwarder& to, ntfsvolume& v, uint32_t mode, std::u16string_view name,
                std::string_view content, int32_t flags, resultfn result) {
  findrequest request;
  request.name = std::u16string(name);
  request.content = std::string(content);
  request.flags = flags;
  request.startcallback = posttotal;
  request.chunkcallback = poststep;
  request.entrycallback = result;
  request.cancel = &to.cancel;
  forward(to, mode, "ntfssearch", [&](platform::completionport& port) {
    mft::findfiles(v, &port, request);
    v.wait();  // every chunk processed before the worker ends
  });
}

void mftsearch(forwarder& to, reader& source, const ntfsgeometry& geometry,
               std::u16string_view scope, std::u16string_view name, std::string_view content,
               int32_t flags) {
  ntfsvolume v(geometry, &source, std::u16string(scope));
  v.load();
  ntfssearch(to, v, /*mode=*/0, name, content, flags, postresult);
  v.release();
}

}  // namespace search

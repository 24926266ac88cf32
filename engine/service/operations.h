// The service's side of the searchservice procedures and the access check.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "engine/recovery/recover.h"
#include "engine/search/stream.h"
#include "engine/service/access.h"
#include "rpc/searchservice.h"
#include "rpc/server.h"

namespace service {

// The service's routines, one instance for the process.
searchservice::procedures& procedures();
// Asks every call in progress to stop (the service stops): work that sends nothing for a
// while ends as well as work that does.
void cancelall();

// Sends a recovery's pieces, holes and end as callbacks of the running call c, context with
// each: a piece as onrecovered (more set), a hole as onrecoveredhole (one longer than the wire
// carries in several), the end as the end marker (onrecovered without data, more 0). What could
// not be read travels in the call's result, not here.
class recoveryforwarder final : public recovery::sink {
 public:
  recoveryforwarder(rpc::call& c, uint64_t context) : c_(c), context_(context) {}
  bool piece(uint64_t offset, std::span<const uint8_t> bytes) override;
  bool hole(uint64_t offset, uint64_t count) override;
  bool end(uint64_t lost, std::string_view reason) override;

 private:
  rpc::call& c_;
  uint64_t context_;
};

// Builds the index of a drive ("C:", or "C:\\Users" for a folder's subtree) from its MFT,
// the enumeration's progress going to `to`. The buildindex result: done when the drive has its
// index now (or is no NTFS drive, when nothing was read); noindex when the service keeps no
// usable index for it; unreadable when the volume could not be read whole (no index is left);
// failed when the build was cancelled or ran out of memory. The log says why. With refresh,
// the drive's index is made to match the volume by difference (indexes::refresh): the same
// results, and when the volume cannot be read whole the index is removed as a build's is.
int32_t buildvolume(search::forwarder& to, std::u16string_view drive, bool refresh = false);
// The same for no client, in the background: how an index that no longer matches its volume is
// built again, and how a drive without one gets one. Queued and run after start-up, one build
// at a time; returns at once. Until its build ends, an index search of the drive is answered
// from the MFT and the drive's index state says "being built".
void rebuild(std::u16string_view drive);
// The same for a refresh of an index whose volume changed without a journal record saying how;
// the index answers its searches from its rows meanwhile.
void refresh(std::u16string_view drive);
// Drops the queued builds and stops the running one; before the indexes close.
void stopbuilds();

}  // namespace service

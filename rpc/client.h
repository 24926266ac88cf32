// The client side of the RPC channel: one call on its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "rpc/ndr.h"
#include "rpc/server.h"

namespace rpc {

// Runs a callback of the call on the calling thread: returns 0, or a failure code that ends
// the call (the service sees the callback fail). Gets the callback's number and body.
using callbackfn = std::function<uint32_t(uint32_t number, ndr::reader& body)>;

// Connects to endpoint, binds to the interface, sends the request and runs every callback
// through oncallback, in order, until the response comes; its body goes to response.
// Returns 0 or a code of errors.h (or the failure code a routine returned). A call that the
// process cancels (cancelcalls) before its request went out ends with errcallcancelled; one
// already sent runs on, for the interface's own cancel procedure to end.
uint32_t invoke(const std::string& endpoint, const interfaceid& id, uint32_t procedure,
                const ndr::writer& request, std::vector<uint8_t>& response,
                const callbackfn& oncallback);

// The process's calls are cancelled: every call started before now. Returns whether one of them
// has reached the service (so that the service has something to cancel). Any thread.
bool cancelcalls();
// Counts the cancels of the process; a call notes it when it starts, and was cancelled once the
// count has moved on. Calls started after a cancel are not affected by it.
uint64_t cancelgeneration();

}  // namespace rpc

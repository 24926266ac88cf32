// The service side of the RPC channel: listening and its stop.
#pragma once

namespace rpc::server {

// Serves calls until stoplistening() is called, then waits for the calls in progress to
// finish and returns. Runs on the service-main thread.
void listen();
// Makes listen() return once the calls in progress are done. Any thread, at any time: a stop
// requested before listen() starts makes it return at once.
void stoplistening();
// Clears a stop request; for tests that listen more than once in one process.
void reset();

}  // namespace rpc::server

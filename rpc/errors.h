// Failure codes of RPC calls, numbered as clients of this interface have always seen them.
#pragma once

#include <cstdint>

namespace rpc {

inline constexpr uint32_t errserverunavailable = 1722;  // nothing listens at the endpoint
inline constexpr uint32_t errcallfailed = 1726;         // the connection broke during the call
inline constexpr uint32_t errunknowninterface = 1717;   // the bind was refused
inline constexpr uint32_t errprocnum = 1745;            // no such procedure
inline constexpr uint32_t errbadstubdata = 1783;        // a malformed frame or parameter
inline constexpr uint32_t errcallbackfailed = 1727;     // the client's routine failed
inline constexpr uint32_t errcallcancelled = 1818;      // cancelled before it reached the service
inline constexpr uint32_t errservertoobusy = 1723;      // the service has all the calls it takes
// Refused: the caller's user has as many calls running and waiting as the service takes of
// one user (a bindnak or fault reason of this service; the number is the one for a refused
// session).
inline constexpr uint32_t errtoomanyofyours = 71;

}  // namespace rpc

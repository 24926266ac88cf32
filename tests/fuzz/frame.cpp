// The server's side of the wire: frames read by rpc::channel::receive from a socket fed the
// input, and each request frame's body run through the searchservice stub with a service that
// does nothing.
#include <sys/socket.h>

#include <string>

#include "rpc/channel.h"
#include "rpc/errors.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  platform::fd peer(sv[1]);
  // What the socket takes at once (inputs are far below its buffer); the rest is dropped.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(peer.get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  shutdown(peer.get(), SHUT_WR);

  rpc::channel ch{platform::fd(sv[0])};
  fuzz::idleservice s;
  rpc::dispatcher stub = searchservice::serverstub(s);
  rpc::peer who;
  rpc::call c(ch, who);
  ndr::writer out;
  size_t consumed = 0;
  for (;;) {
    bool whole = ch.buffered();
    rpc::frame f;
    if (!ch.receive(f)) {
      // a buffered frame is received, unless its header is refused
      FUZZCHECK(!whole || ch.error() == "malformed frame header");
      break;
    }
    FUZZCHECK(f.body.size() <= rpc::maxbody);
    consumed += rpc::headersize + f.body.size();
    FUZZCHECK(consumed <= sent);
    if (f.type != rpc::framerequest) continue;
    ndr::reader in(f.body);
    out.clear();
    uint32_t status = stub(c, f.number, in, out);
    FUZZCHECK(status == 0 || status == rpc::errbadstubdata || status == rpc::errprocnum);
  }
  return 0;
}

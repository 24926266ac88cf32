// The searchservice server stub on any body: it decodes the parameters of each procedure or
// refuses them, never reads past the body, and what it decoded, marshalled again by the client's
// writer, decodes to the same parameters.
//
// Input: u8 procedure, then the request body; procedure 15 (none) takes the body as a statfile
// reply instead.
#include "rpc/channel.h"
#include "rpc/errors.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/service.h"

namespace {

// The request body the client stub would send for the parameters the service received.
void marshal(uint32_t proc, const fuzz::idleservice& s, ndr::writer& w) {
  using namespace searchservice;
  switch (proc) {
    case procdrives:
      w.long32(int32_t(s.number));
      break;
    case procbuildindex:
      w.string(s.a);
      w.long32(int32_t(s.number));
      break;
    case proccheckdrive:
    case procdescribedrive:
      w.string(s.a);
      break;
    case procstatfile:
      w.string(s.a);
      w.hyper(s.number);
      break;
    case procsearch:
      w.string(s.a);
      w.string(s.b);
      w.string(s.d);
      w.long32(int32_t(s.number));
      break;
  }
}

// The body read as a statfile reply, as a client reads one: every list within its cap, and what
// was read, written again, reads back the same.
void reply(std::span<const uint8_t> body) {
  searchservice::fileproperties p;
  ndr::reader in(body);
  if (!searchservice::readproperties(in, p)) return;
  FUZZCHECK(p.names.size() <= p.maxnames && p.streams.size() <= p.maxstreams &&
            p.runs.size() <= p.maxruns);
  FUZZCHECK(p.reused >= -1 && p.reused <= 1000);
  // (a reply's names fit the text budget whenever it fits a fuzzer's input)
  size_t units = 0;
  for (const auto& n : p.names) units += n.text.size() + n.path.size();
  if (units > p.maxtextunits) return;
  ndr::writer w;
  searchservice::writeproperties(w, p);
  searchservice::fileproperties q;
  ndr::reader again(w.buffer());
  FUZZCHECK(searchservice::readproperties(again, q) && again.done() && q == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t proc = data[0] % 16;
  std::vector<uint8_t> body(data + 1, data + size);
  if (proc == 15) {
    reply(body);
    return 0;
  }

  rpc::channel ch{platform::fd()};
  rpc::peer who;
  rpc::call c(ch, who);
  fuzz::idleservice s;
  rpc::dispatcher stub = searchservice::serverstub(s);
  ndr::reader in(body);
  ndr::writer out;
  uint32_t status = stub(c, proc, in, out);
  FUZZCHECK(status == 0 || status == rpc::errbadstubdata || status == rpc::errprocnum);
  FUZZCHECK((status == rpc::errprocnum) == (proc < 2 || proc > searchservice::procstatfile));
  if (status != 0) {
    FUZZCHECK(s.calls == 0);
    return 0;
  }
  FUZZCHECK(s.calls <= 1);
  FUZZCHECK(s.a.size() < (1u << 16) && s.b.size() < (1u << 16) && s.d.size() < (1u << 16));

  // the answers the client reads back
  ndr::reader answer(out.buffer());
  switch (proc) {
    case searchservice::procdrives: {
      std::optional<std::u16string> letters;
      int32_t r;
      FUZZCHECK(answer.uniquestring(letters) && answer.long32(r) && answer.done());
      break;
    }
    case searchservice::proccheckdrive: {
      int8_t r;
      FUZZCHECK(answer.small(r) && answer.done());
      break;
    }
    case searchservice::procdescribedrive: {
      std::optional<std::u16string> text;
      int32_t r;
      FUZZCHECK(answer.uniquestring(text) && answer.long32(r) && answer.done());
      FUZZCHECK(text && *text == s.a);
      break;
    }
    case searchservice::procrecoverfile: {
      int64_t lost, reused;
      std::optional<std::u16string> reason;
      int32_t r;
      FUZZCHECK(answer.hyper(lost) && answer.hyper(reused) && answer.uniquestring(reason) &&
                answer.long32(r) && answer.done());
      FUZZCHECK(reason && *reason == s.a);
      break;
    }
    case searchservice::procstatfile: {
      searchservice::fileproperties p;
      int32_t r;
      FUZZCHECK(searchservice::readproperties(answer, p) && answer.long32(r) && answer.done());
      FUZZCHECK(p.problem == s.a && p.entry == s.number);
      break;
    }
    case searchservice::procsearch: {
      int32_t r;
      FUZZCHECK(answer.long32(r) && answer.done());
      FUZZCHECK(r == s.answer && r >= 0 && r <= searchservice::resultoverbudget);
      break;
    }
    case searchservice::procbuildindex:
    case searchservice::procrecover:
    case searchservice::procnoop4: {
      int32_t r;
      FUZZCHECK(answer.long32(r) && answer.done());
      break;
    }
  }

  ndr::writer again;
  marshal(proc, s, again);
  if (!again.buffer().empty()) {
    fuzz::idleservice t;
    rpc::dispatcher second = searchservice::serverstub(t);
    ndr::reader in2(again.buffer());
    ndr::writer out2;
    FUZZCHECK(second(c, proc, in2, out2) == 0);
    FUZZCHECK(t.a == s.a && t.b == s.b && t.d == s.d && t.number == s.number);
  }
  return 0;
}

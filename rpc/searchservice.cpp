#include "rpc/searchservice.h"

#include <algorithm>

#include "rpc/client.h"
#include "rpc/errors.h"

namespace searchservice {

const rpc::interfaceid id = {{0xe9, 0xc5, 0xce, 0xc9, 0x2d, 0x46, 0x50, 0x48, 0xaa, 0xc1, 0xd9,
                              0xa1, 0x33, 0x72, 0xd9, 0xa9},
                             1,
                             3};

namespace {

// Bounds on what a peer may send: no path or pattern is longer, no piece larger.
constexpr uint32_t kMaxUnits = maxtextunits + 1;  // with the terminator
constexpr uint32_t kMaxPiece = 16u << 20;

}  // namespace

rpc::dispatcher serverstub(service& s) {
  return [&s](rpc::call& c, uint32_t proc, ndr::reader& in, ndr::writer& out) -> uint32_t {
    std::u16string a, b, d;
    int32_t n = 0;
    int64_t h = 0;
    uint32_t u = 0;
    switch (proc) {
      case procdrives: {
        if (!in.long32(n) || !in.done()) return rpc::errbadstubdata;
        std::u16string letters;
        int32_t r = s.drives(c, n, letters);
        out.uniquestring(letters);
        out.long32(r);
        return 0;
      }
      case procsyncdrives:
        if (!in.done()) return rpc::errbadstubdata;
        s.syncdrives(c);
        return 0;
      case procnoop4:
        if (!in.string(a, kMaxUnits) || !in.string(b, kMaxUnits) || !in.string(d, kMaxUnits) ||
            !in.done())
          return rpc::errbadstubdata;
        out.long32(0);
        return 0;
      case procnoop5:
        if (!in.string(a, kMaxUnits) || !in.string(b, kMaxUnits) || !in.done())
          return rpc::errbadstubdata;
        out.uniquestring(std::nullopt);
        out.long32(0);
        return 0;
      case procbuildindex:
        if (!in.string(a, kMaxUnits) || !in.long32(n) || !in.done()) return rpc::errbadstubdata;
        out.long32(s.buildindex(c, a, n));
        return 0;
      case proccheckdrive:
        if (!in.string(a, kMaxUnits) || !in.done()) return rpc::errbadstubdata;
        out.small(s.checkdrive(c, a));
        return 0;
      case procdescribedrive: {
        if (!in.string(a, kMaxUnits) || !in.done()) return rpc::errbadstubdata;
        std::u16string text;
        int32_t r = s.describedrive(c, a, text);
        out.uniquestring(text);
        out.long32(r);
        return 0;
      }
      case procsearch:
        if (!in.string(a, kMaxUnits) || !in.string(b, kMaxUnits) || !in.string(d, kMaxUnits) ||
            !in.long32(n) || !in.done())
          return rpc::errbadstubdata;
        out.long32(s.search(c, a, b, d, n));
        return 0;
      case procnoop9:
        if (!in.string(a, kMaxUnits) || !in.long32(n) || !in.done()) return rpc::errbadstubdata;
        return 0;
      case proccancel:
        if (!in.done()) return rpc::errbadstubdata;
        s.cancel(c);
        return 0;
      case procrecover:
        if (!in.string(a, kMaxUnits) || !in.hyper(h) || !in.u32(u) || !in.done())
          return rpc::errbadstubdata;
        out.long32(s.recover(c, a, h, u));
        return 0;
      case procrecoverfile: {
        if (!in.string(a, kMaxUnits) || !in.hyper(h) || !in.u32(u) || !in.long32(n) || !in.done())
          return rpc::errbadstubdata;
        service::recoverreport report;
        int32_t r = s.recoverfile(c, a, h, u, n, report);
        if (report.reason.size() > maxtextunits) report.reason.resize(maxtextunits);
        out.hyper(int64_t(report.lost));
        out.hyper(int64_t(report.reused));
        out.uniquestring(report.reason);
        out.long32(r);
        return 0;
      }
    }
    return rpc::errprocnum;
  };
}

bool onprogress(rpc::call& c, int64_t step, int64_t total) {
  ndr::writer w;
  w.hyper(step);
  w.hyper(total);
  return c.callback(cbonprogress, w);
}

bool onresult(rpc::call& c, const result& r) {
  // One result per callback: the body's storage is kept for the thread's next one.
  thread_local ndr::writer w;
  w.clear();
  w.hyper(r.entry);
  w.long32(r.nameoffset);
  w.string(r.path);
  w.hyper(r.time);
  w.hyper(r.size);
  w.hyper(r.step);
  w.hyper(r.total);
  // Only a client that asked for the share (flagreuse) is sent one, so a 1.1 client never
  // meets the callback it does not know.
  if (r.reused < 0) return c.callback(cbonresult, w);
  w.long32(r.reused);
  return c.callback(cbonresultreuse, w);
}

bool onrecovered(rpc::call& c, std::span<const uint8_t> data, int32_t more, uint64_t context) {
  // The body is the conformant array's count, the data, padding to 4 and three longs; the
  // data, a file piece of up to 16 MiB, goes out in place rather than copied into a body.
  auto put = [](uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  };
  uint8_t head[4];
  put(head, uint32_t(data.size()));
  uint8_t tail[3 + 12] = {};
  const size_t pad = (4 - data.size() % 4) % 4;
  put(tail + pad, uint32_t(data.size()));
  put(tail + pad + 4, uint32_t(more));
  put(tail + pad + 8, uint32_t(context));  // pointer-sized values travel as 32 bits
  const std::span<const uint8_t> parts[] = {head, data, {tail, pad + 12}};
  return c.callback(cbonrecovered, parts);
}

bool onrecoveredhole(rpc::call& c, uint64_t bytes, uint64_t context) {
  ndr::writer w;
  w.hyper(int64_t(bytes));
  w.u32(uint32_t(context));  // pointer-sized values travel as 32 bits
  return c.callback(cbonrecoveredhole, w);
}

bool routines::onrecoveredhole(uint64_t bytes, uint64_t context) {
  static const uint8_t zeros[1 << 20] = {};
  while (bytes > 0) {
    const size_t n = size_t(std::min<uint64_t>(bytes, sizeof zeros));
    if (!onrecovered({zeros, n}, /*more=*/1, context)) return false;
    bytes -= n;
  }
  return true;
}

namespace {

// Decodes one callback and runs the client's routine for it. Found files of a call started
// before the process cancelled are dropped: the service had sent them ahead of the cancel,
// and the caller asked to see no more (the call still ends as usual, with its end marker).
uint32_t runcallback(routines& r, uint32_t number, ndr::reader& in, uint64_t started) {
  switch (number) {
    case cbonprogress: {
      int64_t step, total;
      if (!in.hyper(step) || !in.hyper(total) || !in.done()) return rpc::errbadstubdata;
      return r.onprogress(step, total) ? 0 : rpc::errcallbackfailed;
    }
    case cbonresult:
    case cbonresultreuse: {
      result m;
      thread_local std::u16string path;  // kept: its storage serves the next result
      if (!in.hyper(m.entry) || !in.long32(m.nameoffset) || !in.string(path, kMaxUnits) ||
          !in.hyper(m.time) || !in.hyper(m.size) || !in.hyper(m.step) || !in.hyper(m.total))
        return rpc::errbadstubdata;
      if (number == cbonresultreuse && (!in.long32(m.reused) || m.reused < 0 || m.reused > 1000))
        return rpc::errbadstubdata;
      if (!in.done()) return rpc::errbadstubdata;
      m.path = path;
      if (rpc::cancelgeneration() != started && !isend(m) && !isprogress(m)) return 0;
      return r.onresult(m) ? 0 : rpc::errcallbackfailed;
    }
    case cbondata: {
      int64_t h;
      int32_t size, length, x, y;
      uint32_t declared;
      std::span<const uint8_t> bytes;
      if (!in.hyper(h) || !in.long32(size) || !in.long32(length) ||
          !in.conformantvarying(declared, bytes, kMaxPiece) || !in.long32(x) || !in.long32(y) ||
          !in.done() || declared != uint32_t(size) || bytes.size() != uint32_t(length))
        return rpc::errbadstubdata;
      return r.ondata() ? 0 : rpc::errcallbackfailed;
    }
    case cbonrecovered: {
      std::span<const uint8_t> data;
      int32_t length, more;
      uint32_t context;
      if (!in.conformant(data, kMaxPiece) || !in.long32(length) || !in.long32(more) ||
          !in.u32(context) || !in.done() || data.size() != uint32_t(length))
        return rpc::errbadstubdata;
      return r.onrecovered(data, more, context) ? 0 : rpc::errcallbackfailed;
    }
    case cbonrecoveredhole: {
      int64_t bytes;
      uint32_t context;
      if (!in.hyper(bytes) || !in.u32(context) || !in.done() || bytes <= 0 ||
          uint64_t(bytes) > maxhole)
        return rpc::errbadstubdata;
      return r.onrecoveredhole(uint64_t(bytes), context) ? 0 : rpc::errcallbackfailed;
    }
  }
  return rpc::errbadstubdata;
}

// Runs one call; decode reads the response.
template <typename decoder>
uint32_t run(const std::string& endpoint, uint32_t proc, const ndr::writer& request, routines* r,
             decoder decode) {
  std::vector<uint8_t> response;
  routines none;
  routines& target = r ? *r : none;
  const uint64_t started = rpc::cancelgeneration();
  uint32_t e = rpc::invoke(
      endpoint, id, proc, request, response,
      [&](uint32_t number, ndr::reader& in) { return runcallback(target, number, in, started); });
  if (e) return e;
  ndr::reader in(response);
  if (!decode(in) || !in.done()) return rpc::errbadstubdata;
  return 0;
}

}  // namespace

uint32_t client::drives(int32_t kind, std::optional<std::u16string>& letters, int32_t& result) {
  ndr::writer w;
  w.long32(kind);
  return run(endpoint_, procdrives, w, nullptr, [&](ndr::reader& in) {
    return in.uniquestring(letters, kMaxUnits) && in.long32(result);
  });
}

uint32_t client::syncdrives() {
  return run(endpoint_, procsyncdrives, ndr::writer(), nullptr, [](ndr::reader&) { return true; });
}

uint32_t client::noop4(std::u16string_view a, std::u16string_view b, std::u16string_view c,
                       int32_t& result) {
  ndr::writer w;
  w.string(a);
  w.string(b);
  w.string(c);
  return run(endpoint_, procnoop4, w, nullptr, [&](ndr::reader& in) { return in.long32(result); });
}

uint32_t client::noop5(std::u16string_view a, std::u16string_view b,
                       std::optional<std::u16string>& out, int32_t& result) {
  ndr::writer w;
  w.string(a);
  w.string(b);
  return run(endpoint_, procnoop5, w, nullptr,
             [&](ndr::reader& in) { return in.uniquestring(out, kMaxUnits) && in.long32(result); });
}

uint32_t client::buildindex(std::u16string_view drive, int32_t flags, routines& r,
                            int32_t& result) {
  ndr::writer w;
  w.string(drive);
  w.long32(flags);
  return run(endpoint_, procbuildindex, w, &r, [&](ndr::reader& in) { return in.long32(result); });
}

uint32_t client::checkdrive(std::u16string_view drive, int8_t& result) {
  ndr::writer w;
  w.string(drive);
  return run(endpoint_, proccheckdrive, w, nullptr,
             [&](ndr::reader& in) { return in.small(result); });
}

uint32_t client::describedrive(std::u16string_view drive, std::optional<std::u16string>& text,
                               int32_t& result) {
  ndr::writer w;
  w.string(drive);
  return run(endpoint_, procdescribedrive, w, nullptr, [&](ndr::reader& in) {
    return in.uniquestring(text, kMaxUnits) && in.long32(result);
  });
}

uint32_t client::search(std::u16string_view path, std::u16string_view file,
                        std::u16string_view content, int32_t flags, routines& r, int32_t& result) {
  ndr::writer w;
  w.string(path);
  w.string(file);
  w.string(content);
  w.long32(flags);
  return run(endpoint_, procsearch, w, &r, [&](ndr::reader& in) { return in.long32(result); });
}

uint32_t client::noop9(std::u16string_view a, int32_t b) {
  ndr::writer w;
  w.string(a);
  w.long32(b);
  return run(endpoint_, procnoop9, w, nullptr, [](ndr::reader&) { return true; });
}

uint32_t client::cancel() {
  // Results still on their way stop at once; the service is told only when a call of this
  // process has reached it (one still connecting gives up by itself).
  if (!rpc::cancelcalls()) return 0;
  return run(endpoint_, proccancel, ndr::writer(), nullptr, [](ndr::reader&) { return true; });
}

uint32_t client::recover(std::u16string_view drive, int64_t entry, uint64_t context, routines& r,
                         int32_t& result) {
  ndr::writer w;
  w.string(drive);
  w.hyper(entry);
  w.u32(uint32_t(context));
  return run(endpoint_, procrecover, w, &r, [&](ndr::reader& in) { return in.long32(result); });
}

uint32_t client::recoverfile(std::u16string_view drive, int64_t entry, uint64_t context,
                             int32_t flags, routines& r, int32_t& result,
                             service::recoverreport& report) {
  ndr::writer w;
  w.string(drive);
  w.hyper(entry);
  w.u32(uint32_t(context));
  w.long32(flags);
  report = {};
  return run(endpoint_, procrecoverfile, w, &r, [&](ndr::reader& in) {
    int64_t lost = 0, reused = 0;
    std::optional<std::u16string> reason;
    if (!in.hyper(lost) || !in.hyper(reused) || !in.uniquestring(reason, kMaxUnits) ||
        !in.long32(result) || lost < 0 || reused < 0)
      return false;
    report.lost = uint64_t(lost);
    report.reused = uint64_t(reused);
    if (reason) report.reason = std::move(*reason);
    return true;
  });
}

}  // namespace searchservice

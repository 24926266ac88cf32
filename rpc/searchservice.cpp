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
constexpr uint32_t maxunits = maxtextunits + 1;  // with the terminator
constexpr uint32_t maxpiece = 16u << 20;

}  // namespace

rpc::dispatcher serverstub(procedures& s) {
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
        if (!in.string(a, maxunits) || !in.string(b, maxunits) || !in.string(d, maxunits) ||
            !in.done())
          return rpc::errbadstubdata;
        out.long32(0);
        return 0;
      case procnoop5:
        if (!in.string(a, maxunits) || !in.string(b, maxunits) || !in.done())
          return rpc::errbadstubdata;
        out.uniquestring(std::nullopt);
        out.long32(0);
        return 0;
      case procbuildindex:
        if (!in.string(a, maxunits) || !in.long32(n) || !in.done()) return rpc::errbadstubdata;
        out.long32(s.buildindex(c, a, n));
        return 0;
      case proccheckdrive:
        if (!in.string(a, maxunits) || !in.done()) return rpc::errbadstubdata;
        out.small(s.checkdrive(c, a));
        return 0;
      case procdescribedrive: {
        if (!in.string(a, maxunits) || !in.done()) return rpc::errbadstubdata;
        std::u16string text;
        int32_t r = s.describedrive(c, a, text);
        out.uniquestring(text);
        out.long32(r);
        return 0;
      }
      case procsearch:
        if (!in.string(a, maxunits) || !in.string(b, maxunits) || !in.string(d, maxunits) ||
            !in.long32(n) || !in.done())
          return rpc::errbadstubdata;
        out.long32(s.search(c, a, b, d, n));
        return 0;
      case procnoop9:
        if (!in.string(a, maxunits) || !in.long32(n) || !in.done()) return rpc::errbadstubdata;
        return 0;
      case proccancel:
        if (!in.done()) return rpc::errbadstubdata;
        s.cancel(c);
        return 0;
      case procrecover:
        if (!in.string(a, maxunits) || !in.hyper(h) || !in.u32(u) || !in.done())
          return rpc::errbadstubdata;
        out.long32(s.recover(c, a, h, u));
        return 0;
      case procrecoverfile: {
        if (!in.string(a, maxunits) || !in.hyper(h) || !in.u32(u) || !in.long32(n) || !in.done())
          return rpc::errbadstubdata;
        procedures::recoverreport report;
        int32_t r = s.recoverfile(c, a, h, u, n, report);
        if (report.reason.size() > maxtextunits) report.reason.resize(maxtextunits);
        out.hyper(int64_t(report.lost));
        out.hyper(int64_t(report.reused));
        out.uniquestring(report.reason);
        out.long32(r);
        return 0;
      }
      case procstatfile: {
        if (!in.string(a, maxunits) || !in.hyper(h) || !in.done()) return rpc::errbadstubdata;
        fileproperties props;
        int32_t r = s.statfile(c, a, h, props);
        writeproperties(out, props);
        out.long32(r);
        return 0;
      }
    }
    return rpc::errprocnum;
  };
}

namespace {

using props = fileproperties;

void writetimes(ndr::writer& w, const props::times& t) {
  w.hyper(t.created);
  w.hyper(t.modified);
  w.hyper(t.mftchanged);
  w.hyper(t.accessed);
}

bool readtimes(ndr::reader& in, props::times& t) {
  return in.hyper(t.created) && in.hyper(t.modified) && in.hyper(t.mftchanged) &&
         in.hyper(t.accessed);
}

// A list's count and how many it left out; the count is checked before anything is reserved.
bool readcount(ndr::reader& in, uint32_t cap, int32_t& count, int32_t& more) {
  return in.long32(count) && in.long32(more) && count >= 0 && uint32_t(count) <= cap && more >= 0;
}

// What the service sends of a text that may be longer than the interface carries.
std::u16string_view bounded(std::u16string_view s, size_t units) {
  return s.substr(0, units);
}

}  // namespace

void writeproperties(ndr::writer& w, const fileproperties& p) {
  w.hyper(p.entry);
  w.long32(p.sequence);
  w.long32(p.flags);
  w.long32(p.links);
  w.long32(p.clustersize);
  w.long32(p.hasstandard ? 1 : 0);
  writetimes(w, p.standard);
  w.long32(p.attributes);
  w.hyper(p.size);
  w.hyper(p.ondisk);
  // What lies past a cap is counted with what the service already left out.
  // Names go while their text fits maxtextunits: a reply of a thousand links in deep folders
  // must still fit a frame.
  size_t names = 0;
  for (size_t units = 0; names < std::min<size_t>(p.names.size(), props::maxnames); ++names) {
    units += std::min<size_t>(p.names[names].text.size(), props::maxnameunits) +
             std::min<size_t>(p.names[names].path.size(), maxtextunits);
    if (units > props::maxtextunits) break;
  }
  w.long32(int32_t(names));
  w.long32(int32_t(
      std::min<int64_t>(int64_t(p.namesmore) + int64_t(p.names.size() - names), INT32_MAX)));
  for (size_t i = 0; i < names; ++i) {
    const props::name& n = p.names[i];
    w.hyper(n.parent);
    w.small(n.space);
    writetimes(w, n.time);
    w.hyper(n.allocated);
    w.hyper(n.size);
    w.long32(n.attributes);
    w.string(bounded(n.text, props::maxnameunits));
    w.string(bounded(n.path, maxtextunits));
  }
  const size_t streams = std::min<size_t>(p.streams.size(), props::maxstreams);
  w.long32(int32_t(streams));
  w.long32(int32_t(
      std::min<int64_t>(int64_t(p.streamsmore) + int64_t(p.streams.size() - streams), INT32_MAX)));
  for (size_t i = 0; i < streams; ++i) {
    const props::stream& s = p.streams[i];
    w.string(bounded(s.name, props::maxnameunits));
    w.hyper(s.size);
    w.hyper(s.allocated);
    w.hyper(s.initialized);
    w.long32(s.flags);
  }
  const size_t runs = std::min<size_t>(p.runs.size(), props::maxruns);
  w.long32(int32_t(runs));
  w.long32(
      int32_t(std::min<int64_t>(int64_t(p.runsmore) + int64_t(p.runs.size() - runs), INT32_MAX)));
  for (size_t i = 0; i < runs; ++i) {
    w.hyper(p.runs[i].vcn);
    w.hyper(p.runs[i].length);
    w.hyper(p.runs[i].lcn);
  }
  w.long32(p.reused);
  w.hyper(p.mapped);
  w.hyper(p.used);
  w.uniquestring(std::u16string(bounded(p.problem, maxtextunits)));
}

bool readproperties(ndr::reader& in, fileproperties& p) {
  p = {};
  int32_t standard = 0, count = 0;
  if (!in.hyper(p.entry) || !in.long32(p.sequence) || !in.long32(p.flags) || !in.long32(p.links) ||
      !in.long32(p.clustersize) || !in.long32(standard) || !readtimes(in, p.standard) ||
      !in.long32(p.attributes) || !in.hyper(p.size) || !in.hyper(p.ondisk) ||
      (standard != 0 && standard != 1))
    return false;
  p.hasstandard = standard == 1;
  if (!readcount(in, props::maxnames, count, p.namesmore)) return false;
  for (int32_t i = 0; i < count; ++i) {
    props::name n;
    if (!in.hyper(n.parent) || !in.small(n.space) || !readtimes(in, n.time) ||
        !in.hyper(n.allocated) || !in.hyper(n.size) || !in.long32(n.attributes) ||
        !in.string(n.text, props::maxnameunits + 1) || !in.string(n.path, maxunits) ||
        n.space < 0 || n.space > 3)
      return false;
    p.names.push_back(std::move(n));
  }
  if (!readcount(in, props::maxstreams, count, p.streamsmore)) return false;
  for (int32_t i = 0; i < count; ++i) {
    props::stream s;
    if (!in.string(s.name, props::maxnameunits + 1) || !in.hyper(s.size) ||
        !in.hyper(s.allocated) || !in.hyper(s.initialized) || !in.long32(s.flags))
      return false;
    p.streams.push_back(std::move(s));
  }
  if (!readcount(in, props::maxruns, count, p.runsmore)) return false;
  for (int32_t i = 0; i < count; ++i) {
    props::run r;
    if (!in.hyper(r.vcn) || !in.hyper(r.length) || !in.hyper(r.lcn) || r.vcn < 0 || r.length <= 0 ||
        r.lcn < -1)
      return false;
    p.runs.push_back(r);
  }
  std::optional<std::u16string> problem;
  if (!in.long32(p.reused) || !in.hyper(p.mapped) || !in.hyper(p.used) ||
      !in.uniquestring(problem, maxunits) || p.reused < -1 || p.reused > 1000)
    return false;
  if (problem) p.problem = std::move(*problem);
  return true;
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
  // The writer still holds the previous result, which would otherwise go out again ahead of this
  // one.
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
  // A share of 0 is sent as well; only a negative value means none. It comes last so that both
  // kinds of result begin alike and one case in runcallback can decode them.
  w.long32(r.reused);
  return c.callback(cbonresultreuse, w);
}

bool onrecovered(rpc::call& c, std::span<const uint8_t> data, int32_t more, uint64_t context) {
  // The body is the conformant array's count, the data, padding to 4 and three longs; the
  // data, a file piece of up to 16 MiB, goes out in place rather than copied into a body.
  auto put = [](uint8_t* p, uint32_t v) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
  };
  uint8_t head[4];
  put(head, uint32_t(data.size()));
  // Room for the longest padding, 3 bytes, and the three longs; zeroed, so the padding is zeros.
  uint8_t tail[3 + 12] = {};
  // For 5 bytes of data, (4 - 1) % 4 = 3, and the body is 4 + 5 + 3 + 12 = 24 bytes. For 8 bytes
  // the outer % 4 turns 4 into 0, so no padding is added.
  const size_t pad = (4 - data.size() % 4) % 4;
  // The length goes out a second time after the data; runcallback refuses the piece if the two
  // differ.
  put(tail + pad, uint32_t(data.size()));
  put(tail + pad + 4, uint32_t(more));
  put(tail + pad + 8, uint32_t(context));  // pointer-sized values travel as 32 bits
  const std::span<const uint8_t> parts[] = {head, data, {tail, pad + 12}};
  return c.callback(cbonrecovered, parts);
}

// bytes must lie between 1 and maxhole, or the client answers errbadstubdata; a longer hole has to
// be sent as several.
bool onrecoveredhole(rpc::call& c, uint64_t bytes, uint64_t context) {
  ndr::writer w;
  w.hyper(int64_t(bytes));
  w.u32(uint32_t(context));  // pointer-sized values travel as 32 bits
  return c.callback(cbonrecoveredhole, w);
}

// The default for routines that do not treat holes specially: the hole arrives as ordinary pieces
// of zeros. 2.5 MiB becomes pieces of 1, 1 and 0.5 MiB, each with more set to 1, so a hole never
// ends the file. The first piece refused stops the rest.
bool routines::onrecoveredhole(uint64_t bytes, uint64_t context) {
  static const uint8_t zeros[1 << 20] = {};
  while (bytes > 0) {
    // The minimum is taken in 64 bits before narrowing, so a hole of 4 GiB or more cannot wrap
    // where size_t has 32 bits.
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
      if (!in.hyper(m.entry) || !in.long32(m.nameoffset) || !in.string(path, maxunits) ||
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
          !in.conformantvarying(declared, bytes, maxpiece) || !in.long32(x) || !in.long32(y) ||
          !in.done() || declared != uint32_t(size) || bytes.size() != uint32_t(length))
        return rpc::errbadstubdata;
      return r.ondata() ? 0 : rpc::errcallbackfailed;
    }
    case cbonrecovered: {
      std::span<const uint8_t> data;
      int32_t length, more;
      uint32_t context;
      if (!in.conformant(data, maxpiece) || !in.long32(length) || !in.long32(more) ||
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
  // Taken before the request goes out, so a cancel made while the call is still connecting already
  // counts against its results.
  const uint64_t started = rpc::cancelgeneration();
  uint32_t e = rpc::invoke(
      endpoint, id, proc, request, response,
      [&](uint32_t number, ndr::reader& in) { return runcallback(target, number, in, started); });
  if (e) return e;
  ndr::reader in(response);
  // Bytes left over make the response bad too. The decoder may have filled its outputs by then, so
  // callers must look at the returned code before using them.
  if (!decode(in) || !in.done()) return rpc::errbadstubdata;
  return 0;
}

}  // namespace

uint32_t client::drives(int32_t kind, std::optional<std::u16string>& letters, int32_t& result) {
  ndr::writer w;
  w.long32(kind);
  return run(endpoint_, procdrives, w, nullptr, [&](ndr::reader& in) {
    return in.uniquestring(letters, maxunits) && in.long32(result);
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
             [&](ndr::reader& in) { return in.uniquestring(out, maxunits) && in.long32(result); });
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
  return run(endpoint_, procdescribedrive, w, nullptr,
             [&](ndr::reader& in) { return in.uniquestring(text, maxunits) && in.long32(result); });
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

uint32_t client::statfile(std::u16string_view drive, int64_t entry, fileproperties& props,
                          int32_t& result) {
  ndr::writer w;
  w.string(drive);
  w.hyper(entry);
  return run(endpoint_, procstatfile, w, nullptr,
             [&](ndr::reader& in) { return readproperties(in, props) && in.long32(result); });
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
  // Success means that the cancel was delivered; the cancelled calls still end on their own, each
  // in its own run.
  return run(endpoint_, proccancel, ndr::writer(), nullptr, [](ndr::reader&) { return true; });
}

uint32_t client::recover(std::u16string_view drive, int64_t entry, uint64_t context, routines& r,
                         int32_t& result) {
  ndr::writer w;
  w.string(drive);
  w.hyper(entry);
  // Only the low 32 bits survive: 0x100000007 comes back to the routines as 7.
  w.u32(uint32_t(context));
  return run(endpoint_, procrecover, w, &r, [&](ndr::reader& in) { return in.long32(result); });
}

uint32_t client::recoverfile(std::u16string_view drive, int64_t entry, uint64_t context,
                             int32_t flags, routines& r, int32_t& result,
                             procedures::recoverreport& report) {
  ndr::writer w;
  w.string(drive);
  w.hyper(entry);
  w.u32(uint32_t(context));
  w.long32(flags);
  report = {};
  return run(endpoint_, procrecoverfile, w, &r, [&](ndr::reader& in) {
    int64_t lost = 0, reused = 0;
    std::optional<std::u16string> reason;
    if (!in.hyper(lost) || !in.hyper(reused) || !in.uniquestring(reason, maxunits) ||
        !in.long32(result) || lost < 0 || reused < 0)
      return false;
    report.lost = uint64_t(lost);
    report.reused = uint64_t(reused);
    if (reason) report.reason = std::move(*reason);
    return true;
  });
}

}  // namespace searchservice

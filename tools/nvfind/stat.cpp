#include "tools/nvfind/stat.h"

#include <cinttypes>
#include <cstdio>

#include "platform/text.h"
#include "tools/nvfind/format.h"

namespace nvfind {
namespace {

using props = searchservice::fileproperties;

struct bitname {
  int32_t bit;
  const char* name;
};
// FILE_ATTRIBUTE_* as the file system stores them; 0x10000000 is what a $FILE_NAME records for
// a folder.
constexpr bitname bitnames[] = {
    {0x1, "read-only"},       {0x2, "hidden"},       {0x4, "system"},
    {0x10, "directory"},      {0x20, "archive"},     {0x40, "device"},
    {0x80, "normal"},         {0x100, "temporary"},  {0x200, "sparse"},
    {0x400, "reparse point"}, {0x800, "compressed"}, {0x1000, "offline"},
    {0x2000, "not indexed"},  {0x4000, "encrypted"}, {0x10000000, "directory"},
};

const char* spacename(int8_t space) {
  switch (space) {
    case 0:
      return "POSIX";
    case 1:
      return "Win32";
    case 2:
      return "DOS";
    default:
      return "Win32 and DOS";
  }
}

std::string number(int64_t v) {
  return std::to_string(v);
}

// A time as the listing prints it; "-" for none.
std::string when(int64_t filetime) {
  std::string s = isotime(filetime);
  return s.empty() ? "-" : s;
}

std::string hex(int64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%" PRIx64, uint64_t(v));
  return b;
}

std::string streamflags(int32_t f) {
  std::string out;
  auto add = [&](int32_t bit, const char* what) {
    if (f & bit) out += std::string(out.empty() ? "" : ", ") + what;
  };
  add(props::streamresident, "resident");
  add(props::streamcompressed, "compressed");
  add(props::streamencrypted, "encrypted");
  add(props::streamsparse, "sparse");
  return out;
}

// Names in readable lines are always escaped where they need it: a newline in a name would
// otherwise forge a line of its own (--json carries them exact).
std::string shown(const std::u16string& s) {
  return shellescape(text::toutf8(s));
}

void timelines(std::string& out, const props::times& t, const char* indent) {
  out += std::string(indent) + "created: " + when(t.created) + "\n";
  out += std::string(indent) + "modified: " + when(t.modified) + "\n";
  out += std::string(indent) + "record changed: " + when(t.mftchanged) + "\n";
  out += std::string(indent) + "accessed: " + when(t.accessed) + "\n";
}

std::string jsontimes(const props::times& t) {
  auto one = [](int64_t v) { return v ? jsonstring(isotime(v)) : std::string("null"); };
  return "{\"created\":" + one(t.created) + ",\"modified\":" + one(t.modified) +
         ",\"recordchanged\":" + one(t.mftchanged) + ",\"accessed\":" + one(t.accessed) + "}";
}

// The reference's record number and sequence.
std::string reference(int64_t ref) {
  return "record " + number(ref & 0xFFFFFFFFFFFF) + " (sequence " +
         number(int64_t(uint64_t(ref) >> 48)) + ")";
}

}  // namespace

std::string attributenames(int32_t attributes) {
  if (attributes == 0) return "none";
  std::string out;
  int32_t left = attributes;
  for (const bitname& b : bitnames) {
    if (!(attributes & b.bit)) continue;
    left &= ~b.bit;
    // A folder's $FILE_NAME sets both directory bits: the name is said once.
    if (out.find(b.name) != std::string::npos) continue;
    out += std::string(out.empty() ? "" : ", ") + b.name;
  }
  if (left) out += std::string(out.empty() ? "" : ", ") + hex(uint32_t(left));
  return out;
}

std::string statlines(const props& p) {
  std::string out;
  const bool inuse = p.flags & props::recordinuse;
  out += "record: " + number(p.entry) + " (sequence " + number(p.sequence) + ")\n";
  out += std::string("state: ") + (inuse ? "in use" : "not in use (deleted)") + "\n";
  out += std::string("type: ") + (p.flags & props::recordfolder ? "folder" : "file") + "\n";
  out += "links: " + number(p.links) + "\n";
  out += "size: " + number(p.size) + "\n";
  out += "size on disk: " + number(p.ondisk) + "\n";
  if (p.hasstandard) {
    out += "attributes: " + attributenames(p.attributes) + "\n";
    out += "standard information:\n";
    timelines(out, p.standard, "  ");
  } else {
    out += "standard information: none\n";
  }
  for (const props::name& n : p.names) {
    out += "name: " + shown(n.text) + " (" + spacename(n.space) + ")\n";
    out += "  path: " + shown(n.path) + "\n";
    out += "  folder: " + reference(n.parent) + "\n";
    timelines(out, n.time, "  ");
    out += "  size: " + number(n.size) + " (allocated " + number(n.allocated) + ")\n";
    out += "  attributes: " + attributenames(n.attributes) + "\n";
  }
  if (p.namesmore) out += "names not shown: " + number(p.namesmore) + "\n";
  // A deleted file's name may have gone with an extension record: said, not left to be missed.
  if (p.names.empty() && !p.namesmore) out += "name: none left in the record\n";
  for (const props::stream& s : p.streams) {
    out += "stream: " + (s.name.empty() ? std::string("(unnamed)") : shown(s.name)) + "\n";
    out += "  size: " + number(s.size) + " (allocated " + number(s.allocated) + ", initialized " +
           number(s.initialized) + ")\n";
    std::string f = streamflags(s.flags);
    if (!f.empty()) out += "  kept: " + f + "\n";
  }
  if (p.streamsmore) out += "streams not shown: " + number(p.streamsmore) + "\n";
  if (!inuse) {
    if (p.reused < 0)
      out += "reused: not known\n";
    else
      out += "reused: " + reusedtext(p.reused) + " (" + number(p.used) + " of " + number(p.mapped) +
             " clusters now in use by something else)\n";
  }
  if (!p.runs.empty()) {
    out += "clusters: " + number(p.clustersize) + " bytes each\n";
    for (const props::run& r : p.runs) {
      out += "  vcn " + number(r.vcn) + ": " + number(r.length) +
             (r.length == 1 ? " cluster" : " clusters") +
             (r.lcn < 0 ? std::string(", a hole") : " at lcn " + number(r.lcn)) + "\n";
    }
  }
  if (p.runsmore) out += "runs not shown: " + number(p.runsmore) + "\n";
  std::string problems = text::toutf8(p.problem);
  for (size_t at = 0; at < problems.size();) {
    size_t nl = problems.find('\n', at);
    if (nl == std::string::npos) nl = problems.size();
    out += "problem: " + shellescape(problems.substr(at, nl - at)) + "\n";
    at = nl + 1;
  }
  return out;
}

std::string statjson(const props& p) {
  std::string o = "{\"entry\":" + number(p.entry) + ",\"sequence\":" + number(p.sequence);
  o += std::string(",\"inuse\":") + (p.flags & props::recordinuse ? "true" : "false");
  o += std::string(",\"folder\":") + (p.flags & props::recordfolder ? "true" : "false");
  o += ",\"links\":" + number(p.links) + ",\"size\":" + number(p.size) +
       ",\"ondisk\":" + number(p.ondisk) + ",\"clustersize\":" + number(p.clustersize);
  if (p.hasstandard)
    o += ",\"attributes\":" + number(p.attributes) +
         ",\"attributenames\":" + jsonstring(attributenames(p.attributes)) +
         ",\"standard\":" + jsontimes(p.standard);
  o += ",\"names\":[";
  for (size_t i = 0; i < p.names.size(); ++i) {
    const props::name& n = p.names[i];
    o += std::string(i ? "," : "") + "{\"name\":" + jsonstring(text::toutf8(n.text)) +
         ",\"path\":" + jsonstring(text::toutf8(n.path)) +
         ",\"namespace\":" + jsonstring(spacename(n.space)) +
         ",\"parent\":" + number(n.parent & 0xFFFFFFFFFFFF) +
         ",\"parentsequence\":" + number(int64_t(uint64_t(n.parent) >> 48)) +
         ",\"times\":" + jsontimes(n.time) + ",\"size\":" + number(n.size) +
         ",\"allocated\":" + number(n.allocated) + ",\"attributes\":" + number(n.attributes) + "}";
  }
  o += "],\"namesmore\":" + number(p.namesmore) + ",\"streams\":[";
  for (size_t i = 0; i < p.streams.size(); ++i) {
    const props::stream& s = p.streams[i];
    o += std::string(i ? "," : "") + "{\"name\":" + jsonstring(text::toutf8(s.name)) +
         ",\"size\":" + number(s.size) + ",\"allocated\":" + number(s.allocated) +
         ",\"initialized\":" + number(s.initialized) +
         ",\"resident\":" + (s.flags & props::streamresident ? "true" : "false") +
         ",\"compressed\":" + (s.flags & props::streamcompressed ? "true" : "false") +
         ",\"encrypted\":" + (s.flags & props::streamencrypted ? "true" : "false") +
         ",\"sparse\":" + (s.flags & props::streamsparse ? "true" : "false") + "}";
  }
  o += "],\"streamsmore\":" + number(p.streamsmore) + ",\"runs\":[";
  for (size_t i = 0; i < p.runs.size(); ++i) {
    const props::run& r = p.runs[i];
    o += std::string(i ? "," : "") + "{\"vcn\":" + number(r.vcn) +
         ",\"length\":" + number(r.length) +
         ",\"lcn\":" + (r.lcn < 0 ? std::string("null") : number(r.lcn)) + "}";
  }
  o += "],\"runsmore\":" + number(p.runsmore);
  if (!(p.flags & props::recordinuse))
    o += ",\"reused\":" + (p.reused < 0 ? std::string("null") : number(p.reused)) +
         ",\"clustersmapped\":" + number(p.mapped) + ",\"clustersused\":" + number(p.used);
  o += ",\"problem\":" + jsonstring(text::toutf8(p.problem)) + "}\n";
  return o;
}

std::string statfailure(int32_t result, const std::string& drive, int64_t entry,
                        const std::u16string& problem) {
  std::string record = "record " + std::to_string(entry) + " of " + shellescape(drive);
  std::string why = shellescape(text::toutf8(problem));
  auto with = [&](std::string s) { return why.empty() ? s : s + " (" + why + ")"; };
  switch (result) {
    case searchservice::resultdenied:
      return with("access denied to " + record);
    case searchservice::resultbadargument:
      return "the service refused " + record + " as malformed";
    case searchservice::resultnodrive:
      return "no drive " + shellescape(drive);
    case searchservice::resultunreadable:
      return with("cannot read " + record);
    case searchservice::resultnorecord:
      return with("no " + record);
    case searchservice::resultfailed:
      return with("the service could not read " + record + " (its log says why)");
    default:
      return with("the service answered " + std::to_string(result) + " for " + record);
  }
}

}  // namespace nvfind

// mkjournal: gives an NTFS image a change journal and appends records to it, without mounting.
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "tools/mkjournal/image.h"
#include "tools/mkjournal/script.h"
#include "tools/mkjournal/usn.h"

namespace {

// Goes to standard output for --help, and to standard error after the message of each bad() call.
const char* usage =
    "usage: mkjournal IMAGE create [--max-size N] [--allocation-delta N] [--id N]\n"
    "                             [--lowest-valid N] [--replace]\n"
    "       mkjournal IMAGE append [--time UNIXSECONDS] [SCRIPT]\n"
    "       mkjournal IMAGE info\n"
    "create gives the image $Extend\\$UsnJrnl with $Max and an empty sparse $J (--id: the\n"
    "journal's identity, default the current time as a FILETIME; --replace: delete a journal\n"
    "already there). append reads one change a line from SCRIPT or standard input (see\n"
    "tools/mkjournal/script.h), appends the records to $J and prints each as:\n"
    "USN REASON FILE PARENT NAME. info prints the journal's identity, sizes and USN range.\n"
    "N may be decimal or 0x hex, with K, M or G.\n";

// Status 1 marks work that could not be done, such as an unreadable script or an image operation
// that failed. Errors in the command line or in a script line go through bad instead.
int fail(const std::string& why) {
  std::fprintf(stderr, "mkjournal: %s\n", why.c_str());
  return 1;
}

// Status 2 tells a caller that the arguments or the script text were refused. Both create and
// append reach it before they open the image.
int bad(const std::string& why) {
  std::fprintf(stderr, "mkjournal: %s\n%s", why.c_str(), usage);
  return 2;
}

// The low 48 bits are the MFT record number and the top 16 the sequence number, so
// 0x0003000000000046 prints as "70-3".
std::string refstring(uint64_t r) {
  return std::to_string(r & 0xFFFFFFFFFFFFull) + "-" + std::to_string(r >> 48);
}

// All options are read before the image is opened, so a mistyped one leaves the image as it was.
// When an option is repeated, the last value wins.
int create(const std::string& image, const std::vector<std::string>& args) {
  ntfsimage::journalmax max;
  max.id = uint64_t(usn::filetime(std::time(nullptr)));
  bool replace = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--replace") {
      replace = true;
      // Skips the value check below, because --replace stands alone.
      continue;
    }
    if (i + 1 >= args.size()) return bad("option " + args[i] + " needs a value");
    auto v = script::number(args[i + 1]);
    if (!v) return bad("bad number " + args[i + 1]);
    if (args[i] == "--max-size") {
      max.maximumsize = uint64_t(*v);
    } else if (args[i] == "--allocation-delta") {
      max.allocationdelta = uint64_t(*v);
    } else if (args[i] == "--id") {
      max.id = uint64_t(*v);
    } else if (args[i] == "--lowest-valid") {
      max.lowestvalid = *v;
    } else {
      return bad("unknown option " + args[i]);
    }
    // Steps over the value; the loop's own increment then moves to the next option.
    ++i;
  }
  std::string why;
  auto vol = ntfsimage::open(image, why);
  // The chain stops at the first step that fails, and why holds that step's reason. close is part
  // of it because it writes everything back, so the work is not done until it succeeds.
  if (!vol || !vol->createjournal(max, replace, why) || !vol->close(why)) return fail(why);
  return 0;
}

// Prints one "key value" pair a line with no spaces inside a value, so a script can read it word
// by word. The id has all 16 hex digits.
int info(const std::string& image) {
  std::string why;
  auto vol = ntfsimage::open(image, why);
  ntfsimage::journalinfo j;
  if (!vol || !vol->readjournal(j, why) || !vol->close(why)) return fail(why);
  std::printf("record %" PRIu64 "\nid 0x%016" PRIx64 "\nmax-size %" PRIu64
              "\nallocation-delta %" PRIu64 "\nlowest-valid %" PRId64 "\nfirst-usn %" PRId64
              "\nnext-usn %" PRId64 "\n",
              j.record, j.max.id, j.max.maximumsize, j.max.allocationdelta, j.max.lowestvalid,
              j.firstusn, j.nextusn);
  return 0;
}

// Carries out script steps in order against one open volume. File operations change the volume at
// once, while journal bytes gather in app_ until flush writes them to $J. That happens before a
// hole and once after the last step, so a caller must flush before it closes the volume.
class appending {
 public:
  appending(ntfsimage::volume& vol, int64_t end, int64_t clock)
      : vol_(vol), app_(end), clock_(clock) {}

  // An operation runs on the volume before its records are made, since the references they carry
  // come back in c. On failure it returns false and the remaining steps must not be run.
  bool run(const script::step& s, std::string& why) {
    using script::kind;
    ntfsimage::change c;
    switch (s.what) {
      case kind::record: {
        usn::record r = s.rec;
        // A lookup sees the MFT as the earlier steps of the same script left it.
        if (!resolve(s.file, r.file, why) || !resolve(s.parent, r.parent, why)) return false;
        // A record with its own time does not tick the clock, so the next one without a time still
        // gets the second that was due.
        if (!s.timeset) r.time = tick();
        emit(r, s.straddle);
        return true;
      }
      case kind::hole: {
        // A hole has to start and end on both a journal page and a cluster boundary, so the larger
        // of the two sizes is the unit.
        int64_t unit = std::max<int64_t>(usn::page, vol_.clustersize());
        app_.align(unit);
        // The zeros that align added and the records before them must be in $J before it grows
        // past them.
        if (!flush(why)) return false;
        // Rounds the hole up to whole units. With the end at 16384, a unit of 4096 and "hole
        // 5000", two units are added and the new size is 24576.
        int64_t size = app_.end() + (s.number + unit - 1) / unit * unit;
        if (!vol_.growj(size, why)) return false;
        // Without this the next record would get a USN inside the hole.
        app_.restart(size);
        return true;
      }
      case kind::zeros:
        app_.zeros(s.number);
        return true;
      case kind::raw:
        app_.raw(s.bytes);
        return true;
      case kind::align:
        app_.align(s.number);
        return true;
      case kind::clock:
        // Taken as a FILETIME as it stands, unlike --time, which is given in Unix seconds and
        // converted.
        clock_ = s.number;
        return true;
      case kind::create:
      case kind::mkdir: {
        bool dir = s.what == kind::mkdir;
        if (!vol_.createfile(s.path, dir, c, why)) return false;
        uint32_t attr = dir ? usn::attrdirectory : usn::attrarchive;
        emit(made(c.file, c.parent, c.name, usn::filecreate, attr));
        emit(made(c.file, c.parent, c.name, usn::filecreate | usn::close, attr));
        return true;
      }
      case kind::remove: {
        if (!vol_.remove(s.path, c, why)) return false;
        uint32_t attr = c.directory ? usn::attrdirectory : usn::attrarchive;
        emit(made(c.file, c.parent, c.name, usn::filedelete | usn::close, attr));
        return true;
      }
      case kind::rename: {
        // A rename leaves three records: the old name under the old parent, then the new name
        // under the new parent, first without and then with the close bit.
        if (!vol_.rename(s.path, s.to, c, why)) return false;
        uint32_t attr = c.directory ? usn::attrdirectory : usn::attrarchive;
        emit(made(c.file, c.parent, c.name, usn::renameoldname, attr));
        emit(made(c.file, c.newparent, c.newname, usn::renamenewname, attr));
        emit(made(c.file, c.newparent, c.newname, usn::renamenewname | usn::close, attr));
        return true;
      }
      case kind::write: {
        if (!vol_.append(s.path, s.number, c, why)) return false;
        emit(made(c.file, c.parent, c.name, usn::dataextend, usn::attrarchive));
        emit(made(c.file, c.parent, c.name, usn::dataextend | usn::close, usn::attrarchive));
        return true;
      }
    }
    // Each case above returns, so only a value with no case gets here.
    return false;
  }

  // Does nothing when no bytes are waiting, as after a script that ends with a hole. After a write
  // the buffer restarts at the old end, so USNs run on without a gap.
  bool flush(std::string& why) {
    if (app_.bytes().empty()) return true;
    if (!vol_.writej(app_.start(), app_.bytes(), why)) return false;
    app_.restart(app_.end());
    return true;
  }

 private:
  // Records one second apart, so that a listing tells them apart.
  int64_t tick() {
    // Returns the time before moving on, so the first record carries the starting time itself. A
    // FILETIME counts 100 ns units, and 10000000 of them make a second.
    int64_t t = clock_;
    clock_ += 10000000;
    return t;
  }

  // Uses up one tick, so records must be made in the order they are emitted for their times to
  // rise with their USNs.
  usn::record made(uint64_t file, uint64_t parent, const std::string& name, uint32_t reason,
                   uint32_t attr) {
    usn::record r;
    r.file = file;
    r.parent = parent;
    r.name = text::toutf16(name);
    r.reason = reason;
    r.attributes = attr;
    r.time = tick();
    return r;
  }

  // A reference with a sequence number is used as written, even if it fits no record. A bare
  // record number gets the sequence the MFT holds now.
  bool resolve(const script::ref& in, uint64_t& out, std::string& why) {
    if (!in.lookup) {
      out = in.value;
      return true;
    }
    return vol_.reference(in.value, out, why);
  }

  // Prints the USN that add chose, which may lie past some padding. The line appears when the
  // record is buffered, so only the exit status tells whether it reached the image.
  void emit(const usn::record& r, bool straddle = false) {
    int64_t at = app_.add(r, straddle);
    std::printf("%" PRId64 " 0x%08x %s %s %s\n", at, r.reason, refstring(r.file).c_str(),
                refstring(r.parent).c_str(), text::toutf8(r.name).c_str());
  }

  // Not owned; the volume must outlive this object.
  ntfsimage::volume& vol_;
  usn::appender app_;
  int64_t clock_;
};

int append(const std::string& image, const std::vector<std::string>& args) {
  int64_t clock = usn::filetime(std::time(nullptr));
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    // A --time with nothing after it fails this test and ends as an unexpected argument.
    if (args[i] == "--time" && i + 1 < args.size()) {
      auto v = script::number(args[++i]);
      if (!v) return bad("bad time " + args[i]);
      // A lone "-" counts as a path and stands for standard input. Only one path is accepted.
      clock = usn::filetime(*v);
    } else if (path.empty() && (args[i] == "-" || !args[i].starts_with("-"))) {
      path = args[i];
    } else {
      return bad("unexpected argument " + args[i]);
    }
  }
  std::ifstream file;
  if (!path.empty() && path != "-") {
    file.open(path);
    if (!file) return fail("cannot read " + path);
  }
  std::istream& in = file.is_open() ? file : std::cin;
  // The whole script is checked before the image is touched.
  std::vector<script::step> steps;
  std::string line, why;
  // n counts blank and comment lines too, so the number in a message matches the script file.
  for (int n = 1; std::getline(in, line); ++n) {
    std::optional<script::step> s;
    if (!script::parse(line, s, why)) return bad("line " + std::to_string(n) + ": " + why);
    if (s) steps.push_back(std::move(*s));
  }
  auto vol = ntfsimage::open(image, why);
  ntfsimage::journalinfo j;
  if (!vol || !vol->readjournal(j, why)) return fail(why);
  // New records start at the present size of $J, which is the next USN.
  appending a(*vol, j.nextusn, clock);
  for (const script::step& s : steps)
    if (!a.run(s, why)) return fail(why);
  if (!a.flush(why) || !vol->close(why)) return fail(why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (args.size() < 2) return bad("IMAGE and a command are needed");
  std::string image = args[0], command = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "create") return create(image, rest);
  if (command == "append") return append(image, rest);
  if (command == "info" && rest.empty()) return info(image);
  return bad("unknown command " + command);
}

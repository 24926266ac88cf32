/*
 * Runs the Sleuth Kit programs on an image and turns their printed text into plain structs. The
 * functions share no state, so they can be called in any order. The fls listing is cut into lines
 * that parseline accepts or rejects, while istat's report goes through a small state machine,
 * because the same keys occur in more than one section. What icat prints is handed on unparsed. A
 * non-zero exit code gives false, with the tool's error text in why.
 */
#include "tests/support/oracle.h"

#include <cctype>
#include <sstream>
#include <string>

#include "tests/support/command.h"

namespace oracle {

bool available() {
  return command::exists("fls") && command::exists("icat") && command::exists("istat");
}

// A line reads TYPE [* ]ADDRESS[(realloc)]:\tPATH, for example
//   "r/r 64-128-2:\treadme.txt"  "-/d * 153-144-2:\tdeleted/old folder"
//   "r/r * 66-128-2(realloc):\tdocs/a.txt"  "V/V 65:\t$OrphanFiles"
// fls replaces control characters in names with '^', so the first tab ends the head.
bool parseline(const std::string& line, entry& out) {
  size_t tab = line.find('\t');
  // With the tab at 2 or later, line[tab - 1] exists and the head keeps at least one character
  // before the ':'.
  if (tab == std::string::npos || tab < 2 || line[tab - 1] != ':') return false;
  std::string head = line.substr(0, tab - 1);
  std::string path = line.substr(tab + 1);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  if (path.empty()) return false;

  // TYPE is "n/m": name type and meta type, one character each.
  if (head.size() < 4 || head[1] != '/' || head[3] != ' ') return false;
  char nametype = head[0], metatype = head[2];
  size_t pos = 4;
  entry e;
  if (head.compare(pos, 2, "* ") == 0) {
    e.deleted = true;
    pos += 2;
  }
  std::string address = head.substr(pos);
  const std::string realloc = "(realloc)";
  // "66-128-2(realloc)" has 17 characters, 9 of them the mark, which leaves "66-128-2".
  if (address.size() > realloc.size() &&
      address.compare(address.size() - realloc.size(), realloc.size(), realloc) == 0) {
    e.realloc = true;
    address.resize(address.size() - realloc.size());
  }
  // A leading digit guarantees that the number cut out below is not empty, which std::stoull would
  // throw on.
  if (address.empty() || !isdigit(static_cast<unsigned char>(address[0]))) return false;
  for (char c : address)
    if (!isdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  size_t dash = address.find('-');
  // Without a '-' dash is npos and the whole address is the number, as in "65".
  std::string number = address.substr(0, dash);
  // Any 19-digit number fits in 64 bits, so std::stoull cannot throw for range.
  if (number.size() > 19) return false;
  e.record = std::stoull(number);
  e.address = address;

  // "-/d" has no meta type, so the name type 'd' decides.
  char type = metatype != '-' ? metatype : nametype;
  e.directory = type == 'd' || type == 'V';
  // With -p the last name follows the last '/'; a ':' after it starts an attribute name.
  size_t slash = path.rfind('/');
  // Only the last name counts: "a:b/c" is no stream, "docs/a.txt:note" is one.
  e.stream = path.find(':', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  e.path = path;
  // Assigned only here, so a rejected line leaves the caller's entry as it was.
  out = e;
  return true;
}

bool fls(const std::string& image, bool deleted, std::vector<entry>& out, std::string* why) {
  std::vector<std::string> argv = {"fls", "-r", "-p"};
  if (deleted) argv.push_back("-d");
  argv.push_back(image);
  std::string text, err;
  int rc = command::run(argv, &text, "", &err);
  if (rc != 0) {
    if (why) *why = "fls exited with " + std::to_string(rc) + ": " + err;
    return false;
  }
  out.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without '\n' still counts; start then passes the end and stops the loop.
    if (end == std::string::npos) end = text.size();
    entry e;
    if (parseline(text.substr(start, end - start), e)) out.push_back(std::move(e));
    start = end + 1;
  }
  return true;
}

bool icat(const std::string& image, const std::string& address, std::string& out,
          std::string* why) {
  std::string err;
  int rc = command::run({"icat", image, address}, &out, "", &err);
  if (rc != 0) {
    if (why) *why = "icat " + address + " exited with " + std::to_string(rc) + ": " + err;
    return false;
  }
  return true;
}

bool icat(const std::string& image, uint64_t record, std::string& out, std::string* why) {
  return icat(image, std::to_string(record), out, why);
}

bool istat(const std::string& image, uint64_t record, istatrecord& out, std::string* why) {
  // Cleared first, since names and attributes are appended to below.
  out = {};
  std::string text, err;
  // UTC keeps the printed times independent of the host's time zone.
  int rc = command::run({"istat", "-z", "UTC", image, std::to_string(record)}, &text, "", &err);
  if (rc != 0) {
    if (why) *why = "istat exited with " + std::to_string(rc) + ": " + err;
    return false;
  }
  std::istringstream in(text);
  std::string line;
  enum { header, standard, name, attributes } part = header;
  // Points into out, and into names.back() within a name section; it is set again after each
  // emplace_back, which may move the elements.
  istattimes* times = nullptr;
  // Call only once starts(key) has held: substr throws when the key is longer than the line.
  auto value = [&](const std::string& key) { return line.substr(key.size()); };
  auto starts = [&](const char* key) { return line.rfind(key, 0) == 0; };
  while (std::getline(in, line)) {
    if (starts("Entry:")) {
      size_t at = line.find("Sequence: ");
      if (at != std::string::npos) out.sequence = std::stoull(line.substr(at + 10));
    } else if (line == "Allocated File") {
      out.allocated = true;
    } else if (starts("Links: ") && part == header) {
      out.links = std::stoull(value("Links: "));
    } else if (starts("$STANDARD_INFORMATION Attribute Values:")) {
      part = standard;
      times = &out.standard;
    } else if (starts("$FILE_NAME Attribute Values:")) {
      part = name;
      out.names.emplace_back();
      times = &out.names.back().times;
    } else if (starts("Attributes:")) {
      part = attributes;
    } else if (part == attributes && starts("Type: ")) {
      // Type: $DATA (128-5)   Name: big   Non-Resident   size: 24576  init_size: 24576
      istatattribute a;
      // For "Type: $DATA (128-5)" these are 12, 16 and 18, giving type 128 and id 5.
      size_t open = line.find('('), dash = line.find('-', open), close = line.find(')', open);
      a.type = uint32_t(std::stoul(line.substr(open + 1, dash - open - 1)));
      a.id = uint32_t(std::stoul(line.substr(dash + 1, close - dash - 1)));
      size_t n = line.find("Name: ", close) + 6;
      // Three spaces end the name, so single spaces inside it survive.
      size_t end = line.find("   ", n);
      a.name = line.substr(n, end - n);
      // The leading spaces keep "Non-Resident" from matching.
      a.resident = line.find("   Resident", end) != std::string::npos;
      // The first match is the size itself; "init_size: " also contains the key but comes later.
      size_t size = line.find("size: ", end);
      if (size != std::string::npos) a.size = std::stoull(line.substr(size + 6));
      out.attributes.push_back(a);
    } else if (part == attributes && !line.empty() && !out.attributes.empty() &&
               std::isdigit(uint8_t(line[0]))) {
      // A line of numbers continues the latest "Type: " line, so its clusters go to the last
      // attribute.
      std::istringstream numbers(line);
      for (uint64_t c; numbers >> c;) out.attributes.back().clusters.push_back(c);
    } else if (part == standard || part == name) {
      auto time = [&](const char* key, std::string& into) {
        if (starts(key)) into = value(key);
      };
      time("Created:\t", times->created);
      time("File Modified:\t", times->modified);
      time("MFT Modified:\t", times->mftmodified);
      time("Accessed:\t", times->accessed);
      if (starts("Flags: "))
        (part == standard ? out.flags : out.names.back().flags) = value("Flags: ");
      // Past this point names has an element, because entering the name section added one.
      if (part != name) continue;
      istatname& f = out.names.back();
      if (starts("Name: ")) f.name = value("Name: ");
      if (starts("Parent MFT Entry: ")) {
        // std::stoull stops at the first non-digit, so the rest of the line does no harm.
        f.parent = std::stoull(value("Parent MFT Entry: "));
        size_t at = line.find("Sequence: ");
        if (at != std::string::npos) f.parentsequence = std::stoull(line.substr(at + 10));
      }
      if (starts("Allocated Size: ")) {
        f.allocated = std::stoull(value("Allocated Size: "));
        size_t at = line.find("Actual Size: ");
        if (at != std::string::npos) f.actual = std::stoull(line.substr(at + 13));
      }
    }
  }
  return true;
}

}  // namespace oracle
